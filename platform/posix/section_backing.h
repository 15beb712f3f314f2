// What a pool's pages are kept in. Shared memory can leave memory only for
// swap; where there is none, or less than the sections hold, the pools are
// unlinked files on a local disk, whose pages the kernel writes back and
// drops under pressure. See section_backing.cpp for the policy.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace kro {
namespace os {
namespace pool {

// Huge: reserved huge pages (huge_pages.h), chosen over Memory where they can hold a section.
enum class Backing : int { Memory = 0, Disk = 1, Huge = 2, Count };

// Where a section of nSpan bytes goes while nMemoryBytes are held by the
// memory-backed pools already.
Backing ChooseBacking(uint64_t nMemoryBytes, uint64_t nSpan);

// A new pool object (sparse), close-on-exec and above the standard streams;
// -1 and the failure's code otherwise. Disk pools are unlinked. Its size, in *pnSize,
// is nWanted, or where RLIMIT_FSIZE's hard limit is below that, nLimit (the
// soft limit rounded to pages) if nSpan fits in it.
Result<int> OpenPoolFile(Backing backing, uint64_t nWanted, uint64_t nSpan, uint64_t nLimit,
                         uint64_t* pnSize);

// Bytes the swap directory's file system can still give (0 when there is
// no usable directory).
uint64_t DiskFree();

// The swap directory in use ("" when none is usable): KRO_SWAP_DIR, else
// $XDG_CACHE_HOME, else /var/tmp; never a memory file system. Read once.
const char* SwapDirectory();

#if defined(KRO_FAULT_INJECTION)
// Test builds: every new section goes to this backing (Count: the policy's).
void ForceBacking(Backing backing);
#endif

}  // namespace pool
}  // namespace os
}  // namespace kro
