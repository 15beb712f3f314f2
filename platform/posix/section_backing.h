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

// ---- the policy the pools carry out ------------------------------------
// Offsets are plentiful: a pool of 1 TiB is only a size, its pages exist
// where sections were written.
constexpr uint64_t kPoolBytes = 1ull << 40;
// Sections of this size and more start on a huge-page boundary of the pool,
// where the system backs shared memory with huge pages.
constexpr uint64_t kLargeSection = 2ull << 20;
// Copies of less than this go through the view: below it, faulting the
// view's pages in costs less than a system call.
constexpr uint64_t kThroughDescriptorMin = 64u << 10;
// Pools taking new sections, per backing: one per thread (modulo this),
// since writes into one file queue on its lock.
constexpr int kCurrentSlots = 16;

// A byte range of a pool.
struct Span {
    uint64_t nFrom, nTo;
};

// The largest folio the page cache may build over a file: what a page of
// a disk section can make it reach (a PMD-sized huge page).
uint64_t LargestFolio();

// What a disk section reserves at its creation and gives back at its
// closing: every slot of the largest folio its range [nOffset, nEnd)
// touches. A page cache folio reaching past the range into blocks nobody
// reserved would need them at its first write, and on a full disk that
// write is a SIGBUS.
inline Span Reach(uint64_t nOffset, uint64_t nEnd) {
    const uint64_t slot = LargestFolio();
    return Span{nOffset / slot * slot, (nEnd + slot - 1) / slot * slot};
}

// Where in its pool a section of nSpan bytes may start.
inline uint64_t SectionAlignment(uint64_t nSpan, uint64_t nPageBytes) {
    return nSpan >= kLargeSection ? kLargeSection : nPageBytes;
}

// Where a section of nSpan bytes goes while nMemoryBytes are held by the
// memory-backed pools already: memory while they stay within the swap the
// process may use plus a quarter of its memory, disk past that.
Backing ChooseBacking(uint64_t nMemoryBytes, uint64_t nSpan);

// A new pool object (sparse), close-on-exec and above the standard streams;
// -1 and the failure's code otherwise. Disk pools are unlinked. *pBacking is
// the backing asked for and, on return, the one that serves: where shared
// memory is refused (a seccomp filter), a disk pool, if a swap directory is
// usable. Its size, in *pnSize, is nWanted, or where RLIMIT_FSIZE's hard
// limit is below that, nLimit (the soft limit rounded to pages) if nSpan fits
// in it.
Result<int> OpenPoolFile(Backing* pBacking, uint64_t nWanted, uint64_t nSpan, uint64_t nLimit,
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
