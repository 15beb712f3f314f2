#include "platform/posix/section_pool_set.h"
#include "platform/posix/page_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/atomics.h"
#include "platform/posix/file_limit.h"

namespace kro {
namespace os {
namespace pool {
namespace {

PoolSet g_pools;

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// Threads take slots in turn at their first section, so that a few threads
// never share one.
uint32_t g_nSlotsGiven = 0;
thread_local int t_nSlot = -1;

int CurrentSlot() {
    if (t_nSlot < 0) t_nSlot = static_cast<int>(AtomicIncrement(&g_nSlotsGiven) % kCurrentSlots);
    return t_nSlot;
}

// A pool object of at least nSpan bytes (nLimit: the soft file-size limit),
// made without the lock; Place publishes it.
Result<Pool*> NewPool(Backing backing, uint64_t nSpan, uint64_t nLimit) {
    const uint64_t wanted = nSpan > kPoolBytes ? nSpan : kPoolBytes;
    uint64_t size = 0;
    auto* p = new (std::nothrow) Pool{};
    if (p == nullptr) return Failed<Pool*>(ENOMEM);
    const Result<int> file = OpenPoolFile(&backing, wanted, nSpan, nLimit, &size);
    p->fd = file.value;
    struct stat st {};
    Status opened = file.status;
    if (opened && fstat(p->fd, &st) != 0) opened = Failure(static_cast<uint32_t>(errno));
    if (!opened) {
        if (p->fd >= 0) close(p->fd);
        delete p;
        return Result<Pool*>{nullptr, opened};
    }
    p->nSize = size;
    p->backing = backing;
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    return Succeeded(p);
}

void ClosePool(Pool* p) {
    if (p == nullptr) return;
    close(p->fd);
    delete p;
}

bool Fits(const Pool* p, uint64_t nSpan) {
    if (p == nullptr || p->bFull) return false;
    const uint64_t at = RoundUp(p->nNext, SectionAlignment(nSpan, PageBytes()));
    return at <= p->nSize && nSpan <= p->nSize - at;
}

// The nearest neighbour of s in its pool (by offset) that is not being closed.
const Section* LiveNeighbour(const Section* s, bool bHigher) {
    const Section* n = bHigher ? s->pPrev : s->pNext;
    while (n != nullptr && n->bClosing) n = bHigher ? n->pPrev : n->pNext;
    return n;
}

}  // namespace

PoolSet& ThePools() { return g_pools; }

uint64_t PoolSet::ReadFileLimit() {
    const uint64_t limit = FileSizeLimit() / PageBytes() * PageBytes();
    StoreRelaxed(&m_nFileLimit, limit);
    return limit;
}

uint64_t PoolSet::FileLimit() {
    const uint64_t limit = LoadRelaxed(&m_nFileLimit);
    return limit != 0 ? limit : ReadFileLimit();
}

Pool* PoolSet::Unlink(Pool* p) {
    for (Pool** link = &m_pPools; *link != nullptr; link = &(*link)->pNext) {
        if (*link == p) {
            *link = p->pNext;
            break;
        }
    }
    for (auto& slots : m_pCurrent)
        for (Pool*& current : slots)
            if (current == p) current = nullptr;
    return p;
}

// A current pool without room for the next section takes no more.
Pool* PoolSet::Retire(Pool*& current) {
    Pool* p = current;
    if (p == nullptr) return nullptr;
    p->bFull = true;
    current = nullptr;
    return p->nLive == 0 ? Unlink(p) : nullptr;
}

void PoolSet::Publish(Pool* p) {
    p->pNext = m_pPools;
    m_pPools = p;
}

void PoolSet::Settle(Section* s, Pool* p) {
    const uint64_t at = RoundUp(p->nNext, SectionAlignment(s->nSpan, PageBytes()));
    s->pPool = p;
    s->nOffset = at;
    p->nNext = at + s->nSpan;
    ++p->nLive;
    s->pNext = p->pSections;
    if (p->pSections != nullptr) p->pSections->pPrev = s;
    p->pSections = s;
    if (p->backing != Backing::Disk) m_nMemoryBytes += s->nSpan;  // huge pages never leave memory either
}

// The backing is chosen under the hold that places the section. Where a
// pool must be made, the lock is left meanwhile and the choice made again
// when it is published: a pool made for another backing than the one then
// chosen is closed, unless the choice keeps changing.
Status PoolSet::Place(Section* s, uint64_t nHugeSpan) {
    const uint64_t smallSpan = s->nSpan;
    Pool* spare = nullptr;
    Backing spareFor = Backing::Count;
    bool diskChecked = false;
    for (int round = 0;; ++round) {
        m_lock.Lock();
        Backing backing = ChooseBacking(m_nMemoryBytes, nHugeSpan != 0 ? nHugeSpan : smallSpan);
        if (backing == Backing::Memory && nHugeSpan != 0) backing = Backing::Huge;
        s->nSpan = backing == Backing::Huge ? nHugeSpan : smallSpan;
        if (backing == Backing::Disk && !diskChecked) {
            m_lock.Unlock();
            ClosePool(spare);
            spare = nullptr;
            if (s->nSize > DiskFree()) return Failure(ENOSPC);
            diskChecked = true;
            continue;
        }
        Pool*& current = m_pCurrent[static_cast<int>(backing)][CurrentSlot()];
        Pool* retired = nullptr;
        if (!Fits(current, s->nSpan)) {
            retired = Retire(current);
            if (spare != nullptr && (spareFor == backing || round >= 3)) {
                Publish(spare);
                current = spare;
                spare = nullptr;
            }
        }
        if (current != nullptr) {
            Settle(s, current);
            m_lock.Unlock();
            ClosePool(retired);
            ClosePool(spare);
            return Status{};
        }
        m_lock.Unlock();
        ClosePool(retired);
        ClosePool(spare);
        spare = nullptr;
        // A memfd or file grown past RLIMIT_FSIZE raises SIGXFSZ: refuse before that.
        const uint64_t limit = ReadFileLimit();
        if (s->nSpan > limit) return Failure(EFBIG);
        const Result<Pool*> made = NewPool(backing, s->nSpan, limit);
        if (!made) return made.status;
        spare = made.value;
        spareFor = backing;
    }
}

// A memory section gives back its own range. A disk section gives back its
// reach less what a live neighbour can reach; where a later section could
// still be placed in its last slot, the pool's next offset moves past that
// slot first. A pool's sections are listed newest first, so by offset, and
// neighbours in the list are neighbours in the file; of neighbours closing
// at once, the later gives back the slot they share.
Span PoolSet::Withdraw(Section* s) {
    MutexGuard hold(m_lock);
    s->bClosing = true;
    Pool* p = s->pPool;
    if (p->bInherited) return Span{0, 0};
    if (p->backing != Backing::Disk) return Span{s->nOffset, s->nOffset + s->nSpan};
    Span free = Reach(s->nOffset, s->nOffset + s->nSpan);
    if (const Section* lower = LiveNeighbour(s, false))
        free.nFrom = std::max(free.nFrom, Reach(lower->nOffset, lower->nOffset + lower->nSpan).nTo);
    if (const Section* higher = LiveNeighbour(s, true))
        free.nTo = std::min(free.nTo, Reach(higher->nOffset, higher->nOffset).nFrom);
    else
        p->nNext = std::max(p->nNext, free.nTo);
    free.nTo = std::max(free.nTo, free.nFrom);
    return free;
}

void PoolSet::Unplace(Section* s, bool bFreed) {
    Pool* closed = nullptr;
    m_lock.Lock();
    Pool* p = s->pPool;
    if (!bFreed) p->bFull = true;
    while (View* v = s->pViews) {  // views the host left mapped stay so
        s->pViews = v->pNext;
        m_views.Remove(v->p);
        delete v;
    }
    if (s->pPrev != nullptr) s->pPrev->pNext = s->pNext;
    if (s->pNext != nullptr) s->pNext->pPrev = s->pPrev;
    if (p->pSections == s) p->pSections = s->pNext;
    if (p->backing != Backing::Disk && !p->bInherited) m_nMemoryBytes -= s->nSpan;
    if (--p->nLive == 0) {
        // One empty memory pool waits for the next section; more would only
        // hold descriptors, and an empty disk pool would keep a file.
        bool another = p->backing != Backing::Memory;
        for (const Pool* q = m_pPools; q != nullptr && !another; q = q->pNext)
            another = q != p && q->nLive == 0;
        if (p->bFull || another) closed = Unlink(p);
    }
    m_lock.Unlock();
    ClosePool(closed);
}

bool PoolSet::AddView(View* pView) {
    MutexGuard hold(m_lock);
    if (!m_views.Insert(pView)) return false;
    pView->pNext = pView->pSection->pViews;
    pView->pSection->pViews = pView;
    return true;
}

View* PoolSet::RemoveView(const void* p) {
    MutexGuard hold(m_lock);
    View* gone = m_views.Remove(p);
    if (gone != nullptr)
        for (View** link = &gone->pSection->pViews; *link != nullptr; link = &(*link)->pNext)
            if (*link == gone) {
                *link = gone->pNext;
                break;
            }
    return gone;
}

// The child is single-threaded here and holds the lock.
const Pool* PoolSet::InheritInChild() {
    for (Pool* p = m_pPools; p != nullptr; p = p->pNext) {
        p->bInherited = true;
        p->bFull = true;
    }
    for (auto& slots : m_pCurrent)
        for (Pool*& current : slots) current = nullptr;
    // An empty pool has no views.
    for (Pool* p = m_pPools; p != nullptr;) {
        Pool* next = p->pNext;
        if (p->nLive == 0) ClosePool(Unlink(p));
        p = next;
    }
    m_nMemoryBytes = 0;  // inherited pools never take sections
    StoreRelaxed(&m_nFileLimit, uint64_t{0});
    return m_pPools;
}

}  // namespace pool
}  // namespace os
}  // namespace kro
