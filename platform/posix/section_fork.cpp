// A forked child's views of its pools: remapped private, copy-on-write, at
// the same address and from the same range, so that the child keeps the
// bytes it sees and nothing it writes reaches the parent. The views are the
// ones the library keeps with their sections, so nothing needs opening or
// reading (the child may be at its descriptor limit, at its address-space
// limit, or without /proc). A view that cannot be made private is unmapped:
// the child then faults on it, rather than write into its parent's pixels.
#include "platform/posix/section_fork.h"

#include <sys/mman.h>

#include "platform/fault.h"
#include "platform/fork.h"
#include "platform/posix/huge_pages.h"
#include "platform/posix/section_copy.h"
#include "platform/posix/section_pool_set.h"

namespace kro {
namespace os {
namespace pool {
void BeforeFork() { ThePools().LockForFork(); }
void AfterForkInParent() { ThePools().UnlockAfterFork(); }

void AfterForkInChild() {
    MakeViewsPrivate(ThePools().InheritInChild());
    ForgetPagemap();
    ThePools().UnlockAfterFork();
}

void RegisterForkHandlers() {
    JoinFork(ForkRank::Sections, {BeforeFork, AfterForkInParent, AfterForkInChild});
}

void MakeViewsPrivate(const Pool* pPools) {
    for (const Pool* pool = pPools; pool != nullptr; pool = pool->pNext) {
        for (const Section* s = pool->pSections; s != nullptr; s = s->pNext) {
            for (const View* v = s->pViews; v != nullptr; v = v->pNext) {
                const auto length = static_cast<size_t>(huge::ViewLength(pool->backing, v->nBytes));
                void* remapped = KRO_INJECT_FAULT(fault::Op::PrivateRemap)
                                     ? MAP_FAILED
                                     : mmap(v->p, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                                            pool->fd, static_cast<off_t>(s->nOffset));
                if (remapped != v->p) {
                    // MAP_FIXED either replaced the view or left it shared.
                    if (remapped != MAP_FAILED) munmap(remapped, length);
                    munmap(v->p, length);
                }
            }
        }
    }
}

}  // namespace pool
}  // namespace os
}  // namespace kro
