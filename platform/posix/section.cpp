// Paging-file sections as ranges of a few large sparse objects (see
// section_pool.h). The handle is the section's record, so that null means
// "no section". The name is not visible to the system: /proc/PID/fd shows
// the pools, each as "memfd:KroBufferAllocator sections" or as the deleted
// file of a disk pool.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/huge_pages.h"
#include "platform/posix/quiet_signals.h"
#include "platform/posix/section_backing.h"
#include "platform/posix/section_pool.h"
#include "platform/posix/utf8.h"
#include "platform/posix/view_table.h"

namespace kro {
namespace os {
namespace {

using pool::Backing;
using pool::Pool;
using pool::Section;
using pool::View;

// Offsets are plentiful: a pool of 1 TiB is only a size, its pages exist
// where sections were written.
constexpr uint64_t kPoolBytes = 1ull << 40;
// Sections of this size and more start on a huge-page boundary of the pool,
// where the system backs shared memory with huge pages.
constexpr uint64_t kLargeSection = 2ull << 20;
// Below this, faulting the view's pages in costs less than a system call.
constexpr uint64_t kThroughDescriptorMin = 64u << 10;
// Pools taking new sections, per backing: one per thread (modulo this),
// since writes into one file queue on its lock.
constexpr int kCurrentSlots = 16;
constexpr int kBackings = static_cast<int>(Backing::Count);

Mutex g_lock;                                // the pools, the views and their books
Pool* g_pPools = nullptr;                    // every open pool, g_lock held
Pool* g_pCurrent[kBackings][kCurrentSlots];  // where new sections go
uint64_t g_nMemoryBytes = 0;                 // spans in memory pools
pool::ViewTable g_views;                     // every view of a live section
// RLIMIT_FSIZE as last read, rounded down to pages: read again whenever a
// pool is made (the host may have changed it), not at every section.
uint64_t g_nFileLimit = 0;
bool g_bForkHandlers = false;

// /proc/self/pagemap, opened on first use: -2 not yet, -1 unavailable.
int g_nPagemap = -2;

uint64_t PageBytes() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

Section* FromHandle(KroHandle h) { return static_cast<Section*>(h); }

// g_lock held.
uint64_t ReadFileLimit() {
    g_nFileLimit = FileSizeLimit() / PageBytes() * PageBytes();
    return g_nFileLimit;
}

// g_lock held.
void ClosePool(Pool* p) {
    for (Pool** link = &g_pPools; *link != nullptr; link = &(*link)->pNext) {
        if (*link == p) {
            *link = p->pNext;
            break;
        }
    }
    for (auto& slots : g_pCurrent)
        for (Pool*& current : slots)
            if (current == p) current = nullptr;
    close(p->fd);
    delete p;
}

void BeforeFork() { g_lock.Lock(); }
void AfterForkInParent() { g_lock.Unlock(); }

// The child is single-threaded here and holds g_lock (taken in BeforeFork).
void AfterForkInChild() {
    for (Pool* p = g_pPools; p != nullptr; p = p->pNext) {
        p->bInherited = true;
        p->bFull = true;
    }
    for (auto& slots : g_pCurrent)
        for (Pool*& current : slots) current = nullptr;
    pool::MakeViewsPrivate(g_pPools);
    for (Pool* p = g_pPools; p != nullptr;) {
        Pool* next = p->pNext;
        if (p->nLive == 0) ClosePool(p);
        p = next;
    }
    g_nMemoryBytes = 0;  // inherited pools never take sections
    g_nFileLimit = 0;
    // The parent's pagemap describes the parent.
    if (LoadRelaxed(&g_nPagemap) >= 0) close(g_nPagemap);
    StoreRelaxed(&g_nPagemap, -2);
    g_lock.Unlock();
}

// g_lock held. A pool of at least nSpan bytes (nLimit: the soft file-size limit).
Result<Pool*> NewPool(Backing backing, uint64_t nSpan, uint64_t nLimit) {
    const uint64_t wanted = nSpan > kPoolBytes ? nSpan : kPoolBytes;
    uint64_t size = 0;
    auto* p = new (std::nothrow) Pool{};
    if (p == nullptr) return Failed<Pool*>(ENOMEM);
    const Result<int> file = pool::OpenPoolFile(backing, wanted, nSpan, nLimit, &size);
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
    p->pNext = g_pPools;
    g_pPools = p;
    if (!g_bForkHandlers)
        g_bForkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    return Succeeded(p);
}

// Threads take slots in turn at their first section, so that a few threads
// never share one.
uint32_t g_nSlotsGiven = 0;
thread_local int t_nSlot = -1;

int CurrentSlot() {
    if (t_nSlot < 0) t_nSlot = static_cast<int>(AtomicIncrement(&g_nSlotsGiven) % kCurrentSlots);
    return t_nSlot;
}

// g_lock held. Where a section of nSpan bytes goes; rolls to a new pool
// before the current one would pass its size. EFBIG when the section is
// larger than the file-size limit.
Status PlaceSection(Section* s, Backing backing) {
    const uint64_t align = s->nSpan >= kLargeSection ? kLargeSection : PageBytes();
    Pool*& current = g_pCurrent[static_cast<int>(backing)][CurrentSlot()];
    Pool* p = current;
    uint64_t at = p != nullptr ? RoundUp(p->nNext, align) : 0;
    if (p == nullptr || p->bFull || at > p->nSize || s->nSpan > p->nSize - at) {
        if (p != nullptr) {
            p->bFull = true;
            if (p->nLive == 0) ClosePool(p);
            current = nullptr;
        }
        // A memfd or file grown past RLIMIT_FSIZE raises SIGXFSZ: refuse before that.
        const uint64_t limit = ReadFileLimit();
        if (s->nSpan > limit) return Failure(EFBIG);
        const Result<Pool*> made = NewPool(backing, s->nSpan, limit);
        current = p = made.value;
        if (!made) return made.status;
        at = 0;
    }
    s->pPool = p;
    s->nOffset = at;
    p->nNext = at + s->nSpan;
    ++p->nLive;
    s->pNext = p->pSections;
    if (p->pSections != nullptr) p->pSections->pPrev = s;
    p->pSections = s;
    if (backing != Backing::Disk) g_nMemoryBytes += s->nSpan;  // huge pages never leave memory either
    return Status{};
}

// g_lock held: takes the section out of its pool's books.
void Unplace(Section* s) {
    Pool* p = s->pPool;
    if (s->pPrev != nullptr) s->pPrev->pNext = s->pNext;
    if (s->pNext != nullptr) s->pNext->pPrev = s->pPrev;
    if (p->pSections == s) p->pSections = s->pNext;
    if (p->backing != Backing::Disk && !p->bInherited) g_nMemoryBytes -= s->nSpan;
    if (--p->nLive != 0) return;
    // One empty memory pool waits for the next section; more would only hold
    // descriptors, and an empty disk pool would keep a file.
    bool another = p->backing == Backing::Disk;
    for (const Pool* q = g_pPools; q != nullptr && !another; q = q->pNext) another = q != p && q->nLive == 0;
    if (p->bFull || another) ClosePool(p);
}

// A disk section's blocks, taken now: a full disk then fails the creation
// instead of a later page fault in the host (SIGBUS).
Status ReserveBlocks(const Section* s) {
    if (KRO_INJECT_FAULT(fault::Op::ReserveBlocks)) return Failure(ENOSPC);
    int rc;
    do {
        rc = fallocate(s->pPool->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s->nOffset),
                       static_cast<off_t>(s->nSpan));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Status{} : Failure(static_cast<uint32_t>(errno));
}

// Frees a closed section's pages (and a disk pool's blocks). Where the hole
// punch is refused (a seccomp filter, a file system without it), a mapping
// of the range can still drop them (MADV_REMOVE: it worked on memfd and ext4
// under a seccomp filter refusing fallocate); where that fails too, the pool
// takes no more sections, so that its memory goes when its last section is
// closed.
bool FreeRange(const Section* s) {
    const int fd = s->pPool->fd;
    if (!KRO_INJECT_FAULT(fault::Op::PunchHole) &&
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s->nOffset),
                  static_cast<off_t>(s->nSpan)) == 0)
        return true;
    void* p = mmap(nullptr, static_cast<size_t>(s->nSpan), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(s->nOffset));
    if (p == MAP_FAILED) return false;
    const bool removed = !KRO_INJECT_FAULT(fault::Op::RemovePages) &&
                         madvise(p, static_cast<size_t>(s->nSpan), MADV_REMOVE) == 0;
    munmap(p, static_cast<size_t>(s->nSpan));
    return removed;
}

bool PageMapped(const void* p) {
    int fd = LoadAcquire(&g_nPagemap);
    if (fd == -2) {
        g_lock.Lock();
        fd = g_nPagemap;
        if (fd == -2) {
            fd = OpenAboveStdio("/proc/self/pagemap", O_RDONLY);
            if (fd < 0) fd = -1;
            StoreRelease(&g_nPagemap, fd);
        }
        g_lock.Unlock();
    }
    if (fd < 0) return true;  // unknown: the view is the safe way
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / PageBytes() * sizeof(entry));
    if (pread(fd, &entry, sizeof(entry), at) != static_cast<ssize_t>(sizeof(entry))) return true;
    return (entry >> 63) != 0;
}

// Whether a copy of nBytes at byte nOffset of the section, through pView,
// should go through the pool's descriptor instead: the view has no page
// table entries there yet (each would cost a fault, 4 KiB at a time).
// An inherited pool's range is not what the child's private view holds.
const Section* ThroughDescriptor(KroHandle hSection, uint64_t nOffset, const void* pView, uint64_t nBytes) {
    const Section* s = FromHandle(hSection);
    // hugetlb pools take no pwrite, and their views fault 2 MiB at a time.
    if (s == nullptr || nBytes < kThroughDescriptorMin || s->pPool->bInherited ||
        s->pPool->backing == Backing::Huge || nOffset > s->nSize || nBytes > s->nSize - nOffset ||
        PageMapped(pView))
        return nullptr;
    return s;
}

}  // namespace

Result<KroHandle> CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX)) return Failed<KroHandle>(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::Section)) return Failed<KroHandle>(ENOMEM);
    const uint64_t page = PageBytes();
    uint64_t span = RoundUp(nSize, page);
    g_lock.Lock();
    Backing backing = pool::ChooseBacking(g_nMemoryBytes, span);
    const uint64_t limit = g_nFileLimit != 0 ? g_nFileLimit : ReadFileLimit();
    g_lock.Unlock();
    if (backing == Backing::Memory && huge::Wanted(span)) {  // huge pages
        backing = Backing::Huge;
        span = huge::Span(span);
    }
    // A section committed at creation is charged at once, one on disk too
    // (no request may pass what memory and swap could back, as on Windows);
    // a disk section's blocks are taken at its creation either way.
    if (!bReserveOnly && nSize > CommitLimit()) return Failed<KroHandle>(ENOMEM);
    if (backing == Backing::Disk && nSize > pool::DiskFree()) return Failed<KroHandle>(ENOSPC);
    if (span > limit) return Failed<KroHandle>(EFBIG);
    auto* s = new (std::nothrow) Section{};
    if (s == nullptr) return Failed<KroHandle>(ENOMEM);
    s->nSize = nSize;
    s->nSpan = span;
#if defined(KRO_FAULT_INJECTION)
    WideToUtf8(pszName != nullptr ? pszName : L"", s->szName, sizeof(s->szName));
#else
    (void)pszName;
#endif
    g_lock.Lock();
    const Status placed = PlaceSection(s, backing);
    g_lock.Unlock();
    // Huge pages are taken now as well: a fault finding none would be SIGBUS.
    const Status reserved = placed && backing != Backing::Memory ? ReserveBlocks(s) : Status{};
    if (placed && !reserved) {
        FreeRange(s);  // what part of the range was taken
        g_lock.Lock();
        Unplace(s);
        g_lock.Unlock();
    }
    if (!placed || !reserved) {
        delete s;
        if (backing == Backing::Huge) {  // huge pages ran short: small pages, never a failure
            huge::NoteShortage();
            return CreateSection(pszName, nSize, bReserveOnly);
        }
        return Result<KroHandle>{nullptr, placed ? reserved : placed};
    }
    KRO_TRACK_SECTION(s, +1, nSize, bReserveOnly);
    return Succeeded<KroHandle>(s);
}

Status CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return Failure(EINVAL);
    Section* s = FromHandle(hSection);
    g_lock.Lock();
    Pool* p = s->pPool;
    const bool own = !p->bInherited;
    g_lock.Unlock();
    // The pages go now; the pool's descriptor stays while it has sections.
    const bool freed = !own || FreeRange(s);
    g_lock.Lock();
    if (!freed) p->bFull = true;
    while (View* v = s->pViews) {  // views the host left mapped stay so
        s->pViews = v->pNext;
        g_views.Remove(v->p);
        delete v;
    }
    Unplace(s);
    g_lock.Unlock();
    // Before the record goes, so that its address is not yet another section's.
    KRO_TRACK_SECTION(hSection, -1, 0, false);
    delete s;
    return Status{};
}

Result<Mapping> MapView(KroHandle hSection, uint64_t nSize) {
    if (hSection == nullptr || nSize == 0) return Failed<Mapping>(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::MapView)) return Failed<Mapping>(ENOMEM);
    Section* s = FromHandle(hSection);
    // Past its own range lies another section's.
    if (nSize > s->nSpan) return Failed<Mapping>(EINVAL);
    auto* v = new (std::nothrow) View{};
    if (v == nullptr) return Failed<Mapping>(ENOMEM);
    // A forked child sees its parent's sections copy-on-write.
    const int share = s->pPool->bInherited ? MAP_PRIVATE : MAP_SHARED;
    void* p = mmap(nullptr, static_cast<size_t>(nSize), PROT_READ | PROT_WRITE, share, s->pPool->fd,
                   static_cast<off_t>(s->nOffset));
    if (p == MAP_FAILED) {
        const auto failed = Failed<Mapping>(static_cast<uint32_t>(errno));
        delete v;
        return failed;
    }
    v->p = p;
    v->nBytes = nSize;
    v->pSection = s;
    g_lock.Lock();
    const bool kept = g_views.Insert(v);
    if (kept) {
        v->pNext = s->pViews;
        s->pViews = v;
    }
    g_lock.Unlock();
    if (!kept) {  // a view the forked child could not find would stay shared
        munmap(p, static_cast<size_t>(nSize));
        delete v;
        return Failed<Mapping>(ENOMEM);
    }
    KRO_TRACK(fault::Live::Views, +1, nSize);
    return Succeeded(Mapping{p, nSize});
}

// The section's pages exist once it is sized; committing checks the size
// against the commit limit and confirms the view.
Result<Mapping> CommitView(Mapping view) {
    if (view.pAddress == nullptr || view.nBytes == 0) return Failed<Mapping>(EINVAL);
    if (view.nBytes > CommitLimit()) return Failed<Mapping>(ENOMEM);
    if (KRO_INJECT_FAULT(fault::Op::CommitView)) return Failed<Mapping>(ENOMEM);
    return Succeeded(view);
}

// Shared pages need no flushing to stay the section's: the view's pages are
// the pool's (msync(MS_ASYNC) would only cost a system call).
Status FlushView(Mapping view) {
    if (view.pAddress == nullptr) return Failure(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::FlushView)) return Failure(EIO);
    return Status{};
}

Status UnmapView(Mapping view) {
    if (view.pAddress == nullptr) return Failure(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::UnmapView)) return Failure(EINVAL);
    // Out of the books first: once unmapped, the address may be anyone's.
    g_lock.Lock();
    View* gone = g_views.Remove(view.pAddress);
    if (gone != nullptr)
        for (View** link = &gone->pSection->pViews; *link != nullptr; link = &(*link)->pNext)
            if (*link == gone) {
                *link = gone->pNext;
                break;
            }
    const uint64_t length =
        gone != nullptr ? huge::ViewLength(gone->pSection->pPool->backing, view.nBytes) : view.nBytes;
    g_lock.Unlock();
    delete gone;
    if (munmap(view.pAddress, static_cast<size_t>(length)) != 0) return Failure(static_cast<uint32_t>(errno));
    KRO_TRACK(fault::Live::Views, -1, view.nBytes);
    return Status{};
}

namespace {

// Copies nBytes between the view and host memory, through the pool's
// descriptor where the view has no page-table entries at the start of the
// range (each would cost a fault, 4 KiB at a time), the rest, or all of it
// where those are mapped already, through the view. bInto: into the section.
void CopySection(KroHandle hSection, uint64_t nOffset, uint8_t* pDest, const uint8_t* pSrc, uint64_t nBytes,
                 bool bInto) {
    uint64_t done = 0;
    if (const Section* s = ThroughDescriptor(hSection, nOffset, bInto ? pDest : pSrc, nBytes)) {
        const int fd = s->pPool->fd;
        const uint64_t at = s->nOffset + nOffset;
        // Past RLIMIT_FSIZE (lowered since the pool was made, or a pool
        // sized past it) a write fails with EFBIG; the view has no limit.
        QuietSignals quiet;
        while (done < nBytes) {
            const size_t left = static_cast<size_t>(nBytes - done);
            const off_t where = static_cast<off_t>(at + done);
            const ssize_t n =
                bInto ? pwrite(fd, pSrc + done, left, where) : pread(fd, pDest + done, left, where);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
        }
    }
    if (done < nBytes) std::memcpy(pDest + done, pSrc + done, static_cast<size_t>(nBytes - done));
}

}  // namespace

void CopyIntoSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes) {
    CopySection(hSection, nOffset, static_cast<uint8_t*>(pDest), static_cast<const uint8_t*>(pSrc), nBytes,
                true);
}

// Reads after a swap-in, or of pages never touched, fault nothing in.
void CopyFromSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes) {
    CopySection(hSection, nOffset, static_cast<uint8_t*>(pDest), static_cast<const uint8_t*>(pSrc), nBytes,
                false);
}

namespace pool {

#if defined(KRO_FAULT_INJECTION)
namespace {

// g_lock held.
template <typename Match>
const Section* FindLive(Match match) {
    for (const Pool* p = g_pPools; p != nullptr; p = p->pNext)
        for (const Section* s = p->pSections; s != nullptr; s = s->pNext)
            if (match(s)) return s;
    return nullptr;
}

}  // namespace

bool FindSection(const char* pszName, SectionInfo* pInfo) {
    g_lock.Lock();
    const Section* s = FindLive([&](const Section* c) { return std::strcmp(c->szName, pszName) == 0; });
    if (s != nullptr)
        *pInfo = SectionInfo{s->pPool->fd, s->nOffset,           s->nSize,
                             s->nSpan,     s->pPool->bInherited, s->pPool->backing};
    g_lock.Unlock();
    return s != nullptr;
}

bool SectionNameAt(dev_t dev, ino_t ino, uint64_t nOffset, char* pszName, size_t nChars) {
    g_lock.Lock();
    const Section* s = FindLive([&](const Section* c) {
        return c->pPool->dev == dev && c->pPool->ino == ino && c->nOffset == nOffset;
    });
    if (s != nullptr && nChars > 0) {
        std::strncpy(pszName, s->szName, nChars - 1);
        pszName[nChars - 1] = 0;
    }
    g_lock.Unlock();
    return s != nullptr;
}

int OpenPools() {
    g_lock.Lock();
    int n = 0;
    for (const Pool* p = g_pPools; p != nullptr; p = p->pNext) ++n;
    g_lock.Unlock();
    return n;
}
#endif

}  // namespace pool
}  // namespace os
}  // namespace kro
