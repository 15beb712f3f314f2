// The process's pools, their books and the views of their sections, behind
// one lock that only this room takes: where each new section goes (its
// backing chosen and its range placed in one hold), when a pool is made and
// closed, which views exist. Pool files are opened and sized before the lock
// is taken and published under it, and closed after it is left, so that no
// swap-in or swap-out waits behind a pool's creation.
#pragma once

#include <cstdint>

#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/posix/section_backing.h"
#include "platform/posix/section_pool.h"
#include "platform/posix/view_table.h"

namespace kro {
namespace os {
namespace pool {

class PoolSet {
public:
    // Puts s (its sizes set) in a pool of the backing the policy chooses,
    // making a pool where none has room. ENOSPC where a disk section is
    // larger than its disk's free space, EFBIG where it is larger than the
    // file-size limit. nHugeSpan, where not 0: the section's span in huge
    // pages, taken where the policy chooses memory.
    Status Place(Section* s, uint64_t nHugeSpan = 0);
    // Marks s closing and answers the range of its pool it gives back
    // (nothing for an inherited pool).
    Span Withdraw(Section* s);
    // Takes s and the views the host left mapped out of the books; bFreed
    // false (its range could not be freed): its pool takes no more sections.
    void Unplace(Section* s, bool bFreed);
    // False (nothing changed) where the view table cannot grow.
    bool AddView(View* pView);
    // The record of the view at p, out of the books; null if none.
    View* RemoveView(const void* p);
    // RLIMIT_FSIZE rounded down to pages as last read (read again whenever a
    // pool is made: the host may have changed it).
    uint64_t FileLimit();

    // The fork hooks' part (section_fork.h).
    void LockForFork() { m_lock.Lock(); }
    void UnlockAfterFork() { m_lock.Unlock(); }
    // In the child, the lock held: every pool becomes inherited; answers
    // them, for their views to be made private.
    const Pool* InheritInChild();

    // Calls visit(first pool) with the lock held.
    template <typename Visit>
    void VisitPools(Visit visit) {
        m_lock.Lock();
        visit(static_cast<const Pool*>(m_pPools));
        m_lock.Unlock();
    }

private:
    uint64_t ReadFileLimit();
    // Lock held. Each answers the pool to close once the lock is left, if any.
    Pool* Unlink(Pool* p);
    Pool* Retire(Pool*& current);
    void Publish(Pool* p);
    void Settle(Section* s, Pool* p);

    Mutex m_lock;
    Pool* m_pPools = nullptr;                                   // every open pool
    Pool* m_pCurrent[int(Backing::Count)][kCurrentSlots] = {};  // where new sections go
    uint64_t m_nMemoryBytes = 0;                                // spans in memory pools
    ViewTable m_views;                                          // every view of a live section
    uint64_t m_nFileLimit = 0;                                  // atomic
};

PoolSet& ThePools();

}  // namespace pool
}  // namespace os
}  // namespace kro
