#include "image/own_buffer.h"

#include <cstring>

#include "platform/atomics.h"

namespace kro {
namespace {

// Null until the first image buffer exists; no object of the library's can
// be passed in before that. Constant-initialised.
const void* g_pImageVtable = nullptr;

const void* FirstPointer(const void* pObject) {
    const void* first;
    std::memcpy(&first, pObject, sizeof(first));
    return first;
}

}  // namespace

void NoteImageBufferVtable(const ImageBuffer* pBuffer) {
    StoreRelease(&g_pImageVtable, FirstPointer(pBuffer));
}

}  // namespace kro

kro::ImageBuffer* kro::ImageBuffer::FromInterface(IImageBuffer* pBuffer) {
    if (pBuffer == nullptr) return nullptr;
    const void* own = kro::LoadAcquire(&kro::g_pImageVtable);
    if (own == nullptr || kro::FirstPointer(pBuffer) != own) return nullptr;
    return static_cast<kro::ImageBuffer*>(pBuffer);
}
