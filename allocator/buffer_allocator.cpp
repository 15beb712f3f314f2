#include "allocator/buffer_allocator.h"

#include "allocator/library_settings.h"
#include "diagnostics/registry_root.h"
#include "diagnostics/trace_sink.h"
#include "image/image_buffer.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace kro {
namespace {

// Slots 0 and 1 pass the host's kind on only while chunk allocation is on.
StorageKind ChosenKind(int32_t nStorageKind) {
    return LoadRelaxed(&g_Settings.m_bEnableChunkAllocate) ? static_cast<StorageKind>(nStorageKind)
                                                           : Contiguous;
}

using AllocateFn = bool (ImageBuffer::*)(int32_t, int32_t, int32_t, StorageKind);

KroStatus CreateWith(AllocateFn allocate, IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                     int32_t nBpp, int32_t nStorageKind) {
    // Nowhere to hand a buffer to: nothing is created.
    if (ppBuffer == nullptr) return E_POINTER;
    ImageBuffer* buffer;
    {
        os::RegistryBatch batch;  // the construction reads two keys
        buffer = NewObject<ImageBuffer>();
    }
    if (buffer == nullptr) {
        *ppBuffer = nullptr;
        return BUFFER_E_CREATE_FAILED;
    }
    *ppBuffer = buffer;
    if ((buffer->*allocate)(nWidth, nHeight, nBpp, ChosenKind(nStorageKind))) return KRO_S_OK;
    // Not through Release: no release message, only the destructor's.
    DeleteObject(buffer);
    *ppBuffer = nullptr;
    return BUFFER_E_CREATE_FAILED;
}

}  // namespace

void ReadChunkAllocateSwitch() {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    if (os::ReadRegistryValue(kRegistryRoot, L"EnableChunkAllocate", &value, &size) == os::RegistryRead::Ok)
        StoreRelaxed(&g_Settings.m_bEnableChunkAllocate, value != 0);
}

KroStatus CBufferAllocator::CreateImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                              int32_t nBpp, int32_t nStorageKind) {
    return CreateWith(&ImageBuffer::Allocate, ppBuffer, nWidth, nHeight, nBpp, nStorageKind);
}

KroStatus CBufferAllocator::CreateFileMappingImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth,
                                                         int32_t nHeight, int32_t nBpp,
                                                         int32_t nStorageKind) {
    return CreateWith(&ImageBuffer::FileMappingAllocate, ppBuffer, nWidth, nHeight, nBpp, nStorageKind);
}

KroStatus CBufferAllocator::CopyImageData(IImageBuffer** ppBuffer, uint8_t* pHostMemory, int32_t nOffset,
                                          uint64_t nLength, bool bCopyOut) {
    if (ppBuffer == nullptr || *ppBuffer == nullptr || pHostMemory == nullptr) return E_POINTER;
    // Only image buffers of slots 0 and 1 have byte storage to copy.
    ImageBuffer* buffer = ImageBuffer::FromInterface(*ppBuffer);
    if (buffer == nullptr) return E_POINTER;
    return buffer->CopyImageData(pHostMemory, nOffset, nLength, bCopyOut);
}

void CBufferAllocator::SetTraceSink(ITraceSink* pSink) {
    // Returns once no other thread is still in a call into the old sink.
    InstallTraceSink(pSink);
}

}  // namespace kro
