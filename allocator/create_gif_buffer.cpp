// Slot 4: animated frame buffers start without lists, so creation can fail
// only for want of the object's memory.
#include "allocator/buffer_allocator.h"
#include "animation/frame_buffer.h"
#include "platform/heap.h"

namespace kro {

KroStatus CBufferAllocator::CreateGifBuffer(IImageBuffer** ppBuffer) {
    if (ppBuffer == nullptr) return E_POINTER;  // nothing is created
    auto* buffer = NewObject<FrameBuffer>();
    *ppBuffer = buffer;
    return buffer != nullptr ? KRO_S_OK : BUFFER_E_CREATE_FAILED;
}

}  // namespace kro
