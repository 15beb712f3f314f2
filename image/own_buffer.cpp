#include "own_buffer.h"

#include <atomic>
#include <cstring>

namespace kro {
namespace {

// Null until the first image buffer exists; no object of the library's can
// be passed in before that. Constant-initialised.
std::atomic<const void*> g_pImageVtable{nullptr};

const void* FirstPointer(const void* pObject) {
    const void* first;
    std::memcpy(&first, pObject, sizeof(first));
    return first;
}

}  // namespace

void NoteImageBufferVtable(const CZEMImageBuffer* pBuffer) {
    g_pImageVtable.store(FirstPointer(pBuffer), std::memory_order_release);
}

CZEMImageBuffer* OwnImageBuffer(IImageBuffer* pBuffer) {
    if (pBuffer == nullptr) return nullptr;
    const void* own = g_pImageVtable.load(std::memory_order_acquire);
    if (own == nullptr || FirstPointer(pBuffer) != own) return nullptr;
    return static_cast<CZEMImageBuffer*>(pBuffer);
}

}  // namespace kro
