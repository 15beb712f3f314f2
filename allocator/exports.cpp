// The two exported functions.
#include "KroExports.h"

#include "allocator/buffer_allocator.h"
#include "diagnostics/tags.h"
#include "platform/heap.h"
#include "platform/os.h"

// Creates and destroys the host's allocator object; the log tag is registered and the chunk switch
// read only once that object exists, so a failed allocation returns null with neither done.
IBufferAllocator* CreateKroBufferAllocator() {
    auto* allocator = kro::NewObject<kro::CBufferAllocator>();
    if (allocator == nullptr) return nullptr;
    kro::os::PinLibrary();
    kro::RegisterLogTag("CBufferAllocator", L"CBufferAllocator");
    kro::ReadChunkAllocateSwitch();
    return allocator;
}

void DeleteKroBufferAllocator(IBufferAllocator* pAllocator) {
    delete static_cast<kro::CBufferAllocator*>(pAllocator);
}
