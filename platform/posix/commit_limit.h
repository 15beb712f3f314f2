// The POSIX stand-in for the Windows commit limit.
#pragma once

#include <cstdint>

namespace kro {
namespace os {

// Physical memory plus swap, or less where the process's cgroup allows less
// (read once, at first use): Windows charges committed pages against a limit
// of this kind, while Linux would hand out far more address space than it
// could ever back. Committing beyond it fails here as it does there.
uint64_t CommitLimit();

// The two halves of it: the memory the process may have, and the swap its
// pages may go to (read once, at first use).
struct MemoryLimits {
    uint64_t nMemory;
    uint64_t nSwap;
};
MemoryLimits SystemMemory();

// CommitFits against the figure as last read, without reading it: no lock
// and no system call, for callers holding a lock of their own.
bool CommitFitsAsRead(uint64_t nBytes);

// A charge whose pages lie in a file: nBytes at nOffset of fd (a memory
// pool's section), recorded under pKey (see RecordCommit in platform/os.h).
bool RecordCommit(const void* pKey, uint64_t nBytes, int fd, uint64_t nOffset);

}  // namespace os
}  // namespace kro
