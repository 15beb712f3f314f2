// The allocator object. It has no state of its own: what it needs beyond its
// arguments lives in the process-wide LibrarySettings.
#pragma once

#include "IBufferAllocator.h"

namespace kro {

class CBufferAllocator final : public IBufferAllocator {
public:
    KroStatus CreateImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight, int32_t nBpp,
                                int32_t nStorageKind) override;
    KroStatus CreateFileMappingImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                           int32_t nBpp, int32_t nStorageKind) override;
    KroStatus CreateEncodeBuffer(IEncodeBuffer** ppBuffer, uint32_t nSize) override;
    KroStatus CopyImageData(IImageBuffer** ppBuffer, uint8_t* pHostMemory, int32_t nOffset, uint64_t nLength,
                            bool bCopyOut) override;
    KroStatus CreateGifBuffer(IImageBuffer** ppBuffer) override;
    void SetTraceSink(ITraceSink* pSink) override;
};

// Reads "EnableChunkAllocate"; a missing key or value, or one that does not
// fit in 4 bytes, leaves the switch as it was.
void ReadChunkAllocateSwitch();

}  // namespace kro
