// The allocator's interface. It has no destructor slot: an allocator is
// destroyed only through DeleteKroBufferAllocator, so slot i is vtable index
// i under every compiler. A null ppBuffer is answered with E_POINTER and
// nothing is created.
#pragma once

#include <cstdint>

#include "IEncodeBuffer.h"
#include "IImageBuffer.h"
#include "ITraceSink.h"
#include "KroStatus.h"

class IBufferAllocator {
public:
    virtual KroStatus CreateImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                        int32_t nBpp, int32_t nStorageKind) = 0;
    virtual KroStatus CreateFileMappingImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth,
                                                   int32_t nHeight, int32_t nBpp,
                                                   int32_t nStorageKind) = 0;
    virtual KroStatus CreateEncodeBuffer(IEncodeBuffer** ppBuffer, uint32_t nSize) = 0;
    virtual KroStatus CopyImageData(IImageBuffer** ppBuffer, uint8_t* pHostMemory, int32_t nOffset,
                                    uint64_t nLength, bool bCopyOut) = 0;
    virtual KroStatus CreateGifBuffer(IImageBuffer** ppBuffer) = 0;
    virtual void SetTraceSink(ITraceSink* pSink) = 0;

protected:
    ~IBufferAllocator() = default;
};
