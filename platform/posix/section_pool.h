// Sections as ranges of a few large sparse objects ("pools"), so that their
// number is bounded by memory, not by the descriptor limit. A pool is a
// memfd or, where shared memory could not leave memory, an unlinked file on
// a local disk (section_backing.h).
//
// Each section is a page-aligned range at an offset of its own; offsets are
// handed out once and never reused. Its views are mappings of that range;
// closing it punches a hole over the range, which frees its pages. A pool
// takes no more sections once its offsets would pass its size, and is closed
// when its last section is. Threads take the pools new sections go to in
// turn (section_pool_set.h), so that threads filling sections do not queue
// on one file.
//
// After fork() the child's pools are inherited: the child takes no new
// offsets in them, never punches them, and its views of them are private
// (copy-on-write), so that nothing the child does reaches its parent's pixels.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/section_backing.h"

namespace kro {
namespace os {
namespace pool {

struct Section;

struct Pool {
    int fd;
    uint64_t nSize;   // the object's size, fixed when it is made
    uint64_t nNext;   // the next free offset
    int64_t nLive;    // sections open in it
    bool bFull;       // takes no more sections
    bool bInherited;  // made by an ancestor process: private views only
    Backing backing;
    dev_t dev;  // identity, for finding its views in /proc/self/maps
    ino_t ino;
    Section* pSections;  // open in it
    Pool* pNext;
};

// A view the library mapped, kept so that a forked child can find it.
struct View {
    void* p;
    uint64_t nBytes;
    Section* pSection;
    View* pNext;  // in its section
};

struct Section {
    Pool* pPool;
    uint64_t nOffset;
    uint64_t nSize;  // as asked
    uint64_t nSpan;  // the range it owns: the size rounded up to pages
    View* pViews;
    bool bClosing;   // its range is being given back
    Section* pPrev;  // in its pool
    Section* pNext;
#if defined(KRO_FAULT_INJECTION)
    char szName[250];
#endif
};

}  // namespace pool
}  // namespace os
}  // namespace kro
