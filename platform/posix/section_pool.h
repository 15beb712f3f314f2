// Sections as ranges of a few large sparse memfd objects ("pools"), so that
// their number is bounded by memory, not by the descriptor limit.
//
// Each section is a page-aligned range at an offset of its own; offsets are
// handed out once and never reused. Its views are mappings of that range;
// closing it punches a hole over the range, which frees its pages. A pool
// takes no more sections once its offsets would pass its size, and is closed
// when its last section is.
//
// After fork() the child's pools are inherited: the child takes no new
// offsets in them, never punches them, and its views of them are private
// (copy-on-write), so that nothing the child does reaches its parent's pixels.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kro {
namespace os {
namespace pool {

struct Pool {
    int fd;
    uint64_t nSize;      // the memfd's size, fixed when it is made
    uint64_t nNext;      // the next free offset
    int64_t nLive;       // sections open in it
    bool bFull;          // takes no more sections
    bool bInherited;     // made by an ancestor process: private views only
    dev_t dev;           // identity, for finding its views in /proc/self/maps
    ino_t ino;
    Pool* pNext;
};

struct Section {
    Pool* pPool;
    uint64_t nOffset;
    uint64_t nSize;      // as asked
    uint64_t nSpan;      // the range it owns: the size rounded up to pages
#if defined(KRO_FAULT_INJECTION)
    char szName[250];
    Section* pPrev;
    Section* pNext;
#endif
};

// Called in a forked child, single-threaded: every view of a pool mapped
// shared becomes a private mapping of the same range (see section_fork.cpp).
void MakeViewsPrivate(const Pool* pPools);

#if defined(KRO_FAULT_INJECTION)
// Test builds: what the pools hold under a section's name, so that tests can
// look at the memfd range itself.
struct SectionInfo {
    int fd;
    uint64_t nOffset;
    uint64_t nSize;
    uint64_t nSpan;
    bool bInherited;
};
bool FindSection(const char* pszName, SectionInfo* pInfo);
// The name of the live section whose range starts at nOffset in the pool of
// that identity; false when there is none.
bool SectionNameAt(dev_t dev, ino_t ino, uint64_t nOffset, char* pszName, size_t nChars);
// Descriptors of open pools.
int OpenPools();
#endif

}  // namespace pool
}  // namespace os
}  // namespace kro
