// Process memory: anonymous private mappings, zero-filled like VirtualAlloc.
#include <sys/mman.h>

#include <cerrno>

#include "../fault.h"
#include "../os.h"
#include "commit_limit.h"

namespace kro {
namespace os {

void* ReservePages(uint64_t nSize) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(PTRDIFF_MAX)) {
        errno = EINVAL;
        return nullptr;
    }
    if (nSize > CommitLimit()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::Pages)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = mmap(nullptr, static_cast<size_t>(nSize), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    KRO_TRACK(fault::Live::Pages, +1, nSize);
    return p;
}

void ReleasePages(void* p, uint64_t nSize) {
    if (p == nullptr) return;
    if (munmap(p, static_cast<size_t>(nSize)) == 0) KRO_TRACK(fault::Live::Pages, -1, nSize);
}

}  // namespace os
}  // namespace kro
