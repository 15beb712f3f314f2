#include "platform/win32/commit_limit.h"

#include "platform/os.h"

namespace kro {
namespace os {
namespace {

// Below this a request is not worth a system call: a commit the system
// cannot back is refused by VirtualAlloc itself.
constexpr uint64_t kAskedBytes = 64u << 10;

MEMORYSTATUSEX MemoryStatus() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) status.ullTotalPageFile = status.ullAvailPageFile = UINT64_MAX;
    return status;
}

}  // namespace

uint64_t CommitLimit() { return MemoryStatus().ullTotalPageFile; }

uint64_t CommitAvailable() { return MemoryStatus().ullAvailPageFile; }

// The system keeps the count: each request is asked against what it
// reports available, and nothing is held here.
bool CommitFits(uint64_t nBytes) { return nBytes < kAskedBytes || nBytes <= CommitAvailable(); }
bool ChargeCommit(uint64_t nBytes) { return CommitFits(nBytes); }
void RefundCommit(uint64_t) {}
bool RecordCommit(const void*, uint64_t) { return true; }
void ReleaseCommit(const void*, uint64_t) {}
uint64_t CommittedBytes() { return 0; }
void ReleaseHeapCommit(void*) {}

}  // namespace os
}  // namespace kro
