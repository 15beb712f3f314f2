// Process memory: VirtualAlloc reserve-and-commit, top-down, read-write.
#include <cstdint>

#include "platform/fault.h"
#include "platform/os.h"

namespace kro {
namespace os {

constexpr DWORD kReserveCommitTopDown = MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN;
static_assert(kReserveCommitTopDown == 0x103000, "the process-memory allocation type");

Result<Mapping> ReservePages(uint64_t nSize) {
    // Refused here as on POSIX, so that both halves count the same calls in the fault seam.
    if (nSize == 0 || nSize > static_cast<uint64_t>(PTRDIFF_MAX))
        return Failed<Mapping>(ERROR_INVALID_PARAMETER);
    if (!ChargeCommit(nSize)) return Failed<Mapping>(ERROR_COMMITMENT_LIMIT);
    if (KRO_INJECT_FAULT(fault::Op::Pages)) return Failed<Mapping>(ERROR_NOT_ENOUGH_MEMORY);
    void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(nSize), kReserveCommitTopDown, PAGE_READWRITE);
    if (p == nullptr) return Failed<Mapping>(GetLastError());
    KRO_TRACK(fault::Live::Pages, +1, nSize);
    return Succeeded(Mapping{p, nSize});
}

// The size is counted by the test build's seam only.
void ReleasePages(Mapping pages) {
    if (pages.pAddress == nullptr) return;
    if (VirtualFree(pages.pAddress, 0, MEM_RELEASE)) KRO_TRACK(fault::Live::Pages, -1, pages.nBytes);
}

}  // namespace os
}  // namespace kro
