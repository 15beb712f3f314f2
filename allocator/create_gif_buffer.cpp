// Slot 4: animated frame buffers arrive with the animation subsystem; until
// then the slot fails with its status.
#include "buffer_allocator.h"

namespace kro {

KroStatus CBufferAllocator::CreateGifBuffer(IImageBuffer** ppBuffer) {
    *ppBuffer = nullptr;
    return BUFFER_E_CREATE_FAILED;
}

}  // namespace kro
