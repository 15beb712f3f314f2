// Process memory: VirtualAlloc reserve-and-commit, top-down, read-write.
#include <cstdint>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/win32/commit_limit.h"

namespace kro {
namespace os {

constexpr DWORD kReserveCommitTopDown = MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN;
static_assert(kReserveCommitTopDown == 0x103000, "the process-memory allocation type");

void* ReservePages(uint64_t nSize) {
    // Refused here as on POSIX, so that both halves count the same calls in the fault seam.
    if (nSize == 0 || nSize > static_cast<uint64_t>(PTRDIFF_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (nSize > CommitLimit()) {
        SetLastError(ERROR_COMMITMENT_LIMIT);
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::Pages)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(nSize), kReserveCommitTopDown, PAGE_READWRITE);
    if (p == nullptr) return nullptr;
    KRO_TRACK(fault::Live::Pages, +1, nSize);
    return p;
}

// nSize is counted by the test build's seam only.
void ReleasePages(void* p, [[maybe_unused]] uint64_t nSize) {
    if (p == nullptr) return;
    if (VirtualFree(p, 0, MEM_RELEASE)) KRO_TRACK(fault::Live::Pages, -1, nSize);
}

}  // namespace os
}  // namespace kro
