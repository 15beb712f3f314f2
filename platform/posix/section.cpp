// Paging-file sections as ranges of a few large sparse memfd objects (see
// section_pool.h). The handle is the section's record, so that null means
// "no section". The name is not visible to the system: /proc/PID/fd shows
// the pools, each as "memfd:KroBufferAllocator sections".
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
#include "platform/os.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/quiet_signals.h"
#include "platform/posix/section_pool.h"
#include "platform/posix/utf8.h"

namespace kro {
namespace os {
namespace {

using pool::Pool;
using pool::Section;

// Offsets are plentiful: a pool of 1 TiB is only a size, its pages exist
// where sections were written.
constexpr uint64_t kPoolBytes = 1ull << 40;
// Sections of this size and more start on a huge-page boundary of the pool,
// where the system backs shared memory with huge pages.
constexpr uint64_t kLargeSection = 2ull << 20;
// Below this, faulting the view's pages in costs less than a system call.
constexpr uint64_t kThroughDescriptorMin = 64u << 10;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Pool* g_pPools = nullptr;    // every open pool, g_lock held
Pool* g_pCurrent = nullptr;  // where new sections go
bool g_bForkHandlers = false;
#if defined(KRO_FAULT_INJECTION)
Section* g_pSections = nullptr;
#endif

// /proc/self/pagemap, opened on first use: -2 not yet, -1 unavailable.
int g_nPagemap = -2;

uint64_t PageBytes() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

Section* FromHandle(KroHandle h) { return static_cast<Section*>(h); }

// g_lock held.
void ClosePool(Pool* p) {
    for (Pool** link = &g_pPools; *link != nullptr; link = &(*link)->pNext) {
        if (*link == p) {
            *link = p->pNext;
            break;
        }
    }
    if (g_pCurrent == p) g_pCurrent = nullptr;
    close(p->fd);
    delete p;
}

void BeforeFork() { pthread_mutex_lock(&g_lock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_lock); }

// The child is single-threaded here and holds g_lock (taken in BeforeFork).
void AfterForkInChild() {
    for (Pool* p = g_pPools; p != nullptr; p = p->pNext) {
        p->bInherited = true;
        p->bFull = true;
    }
    g_pCurrent = nullptr;
    pool::MakeViewsPrivate(g_pPools);
    for (Pool* p = g_pPools; p != nullptr;) {
        Pool* next = p->pNext;
        if (p->nLive == 0) ClosePool(p);
        p = next;
    }
    // The parent's pagemap describes the parent.
    if (LoadRelaxed(&g_nPagemap) >= 0) close(g_nPagemap);
    StoreRelaxed(&g_nPagemap, -2);
    pthread_mutex_unlock(&g_lock);
}

// g_lock held. A pool of at least nSpan bytes that ends within nLimit.
Pool* NewPool(uint64_t nSpan, uint64_t nLimit) {
    uint64_t size = nSpan > kPoolBytes ? nSpan : kPoolBytes;
    if (size > nLimit) size = nLimit;
    auto* p = new (std::nothrow) Pool{};
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    p->fd = AboveStdio(memfd_create("KroBufferAllocator sections", MFD_CLOEXEC));
    struct stat st {};
    bool ok = p->fd >= 0;
    if (ok) {
        QuietSignals quiet;
        ok = ftruncate(p->fd, static_cast<off_t>(size)) == 0 && fstat(p->fd, &st) == 0;
    }
    if (!ok) {
        const int err = errno;
        if (p->fd >= 0) close(p->fd);
        delete p;
        errno = err;
        return nullptr;
    }
    p->nSize = size;
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    p->pNext = g_pPools;
    g_pPools = p;
    if (!g_bForkHandlers)
        g_bForkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    return p;
}

// g_lock held. Where a section of nSpan bytes goes; rolls to a new pool
// before the current one would pass its size or the file-size limit.
bool PlaceSection(Section* s, uint64_t nLimit) {
    const uint64_t align = s->nSpan >= kLargeSection ? kLargeSection : PageBytes();
    Pool* p = g_pCurrent;
    uint64_t at = p != nullptr ? RoundUp(p->nNext, align) : 0;
    if (p == nullptr || p->bFull || at > p->nSize || s->nSpan > p->nSize - at ||
        at + s->nSpan > nLimit) {
        if (p != nullptr) {
            p->bFull = true;
            if (p->nLive == 0) ClosePool(p);
        }
        g_pCurrent = p = NewPool(s->nSpan, nLimit);
        if (p == nullptr) return false;
        at = 0;
    }
    s->pPool = p;
    s->nOffset = at;
    p->nNext = at + s->nSpan;
    ++p->nLive;
    return true;
}

bool PageMapped(const void* p) {
    int fd = LoadAcquire(&g_nPagemap);
    if (fd == -2) {
        pthread_mutex_lock(&g_lock);
        fd = g_nPagemap;
        if (fd == -2) {
            fd = OpenAboveStdio("/proc/self/pagemap", O_RDONLY);
            if (fd < 0) fd = -1;
            StoreRelease(&g_nPagemap, fd);
        }
        pthread_mutex_unlock(&g_lock);
    }
    if (fd < 0) return true;  // unknown: the view is the safe way
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / PageBytes() * sizeof(entry));
    if (pread(fd, &entry, sizeof(entry), at) != static_cast<ssize_t>(sizeof(entry))) return true;
    return (entry >> 63) != 0;
}

}  // namespace

KroHandle CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return nullptr;
    }
    // A section committed at creation is charged at once.
    if (!bReserveOnly && nSize > CommitLimit()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::Section)) {
        errno = ENOMEM;
        return nullptr;
    }
    const uint64_t page = PageBytes();
    const uint64_t span = RoundUp(nSize, page);
    // A memfd grown past RLIMIT_FSIZE raises SIGXFSZ: refuse before that.
    const uint64_t limit = FileSizeLimit() / page * page;
    if (span > limit) {
        errno = EFBIG;
        return nullptr;
    }
    auto* s = new (std::nothrow) Section{};
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->nSize = nSize;
    s->nSpan = span;
#if defined(KRO_FAULT_INJECTION)
    WideToUtf8(pszName != nullptr ? pszName : L"", s->szName, sizeof(s->szName));
#else
    (void)pszName;
#endif
    pthread_mutex_lock(&g_lock);
    const bool placed = PlaceSection(s, limit);
#if defined(KRO_FAULT_INJECTION)
    if (placed) {
        s->pNext = g_pSections;
        if (g_pSections != nullptr) g_pSections->pPrev = s;
        g_pSections = s;
    }
#endif
    const int err = errno;
    pthread_mutex_unlock(&g_lock);
    if (!placed) {
        delete s;
        errno = err;
        return nullptr;
    }
    KRO_TRACK_SECTION(s, +1, nSize, bReserveOnly);
    return s;
}

bool CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return false;
    Section* s = FromHandle(hSection);
    pthread_mutex_lock(&g_lock);
    Pool* p = s->pPool;
    const bool own = !p->bInherited;
    pthread_mutex_unlock(&g_lock);
    // The pages go now; the pool's descriptor stays while it has sections.
    if (own) fallocate(p->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s->nOffset),
                       static_cast<off_t>(s->nSpan));
    pthread_mutex_lock(&g_lock);
#if defined(KRO_FAULT_INJECTION)
    if (s->pPrev != nullptr) s->pPrev->pNext = s->pNext;
    if (s->pNext != nullptr) s->pNext->pPrev = s->pPrev;
    if (g_pSections == s) g_pSections = s->pNext;
#endif
    if (--p->nLive == 0 && p->bFull) ClosePool(p);
    pthread_mutex_unlock(&g_lock);
    // Before the record goes, so that its address is not yet another section's.
    KRO_TRACK_SECTION(hSection, -1, 0, false);
    delete s;
    return true;
}

void* MapView(KroHandle hSection, uint64_t nSize) {
    if (hSection == nullptr || nSize == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::MapView)) {
        errno = ENOMEM;
        return nullptr;
    }
    const Section* s = FromHandle(hSection);
    // Past its own range lies another section's.
    if (nSize > s->nSpan) {
        errno = EINVAL;
        return nullptr;
    }
    // A forked child sees its parent's sections copy-on-write.
    const int share = s->pPool->bInherited ? MAP_PRIVATE : MAP_SHARED;
    void* p = mmap(nullptr, static_cast<size_t>(nSize), PROT_READ | PROT_WRITE, share, s->pPool->fd,
                   static_cast<off_t>(s->nOffset));
    if (p == MAP_FAILED) return nullptr;
    KRO_TRACK(fault::Live::Views, +1, nSize);
    return p;
}

// The section's pages exist once it is sized; committing checks the size
// against the commit limit and confirms the view.
void* CommitView(void* pView, uint64_t nSize) {
    if (pView == nullptr || nSize == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (nSize > CommitLimit()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::CommitView)) {
        errno = ENOMEM;
        return nullptr;
    }
    return pView;
}

bool FlushView(void* pView, uint64_t nSize) {
    if (pView == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::FlushView)) {
        errno = EIO;
        return false;
    }
    return msync(pView, static_cast<size_t>(nSize), MS_ASYNC) == 0;
}

bool UnmapView(void* pView, uint64_t nSize) {
    if (pView == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::UnmapView)) {
        errno = EINVAL;
        return false;
    }
    if (munmap(pView, static_cast<size_t>(nSize)) != 0) return false;
    KRO_TRACK(fault::Live::Views, -1, nSize);
    return true;
}

// A view's pages not yet in its page table cost a fault each, 4 KiB at a
// time; written through the descriptor they cost none. Pages already mapped
// are written fastest through the view.
void CopyIntoSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc,
                     uint64_t nBytes) {
    const Section* s = FromHandle(hSection);
    uint64_t done = 0;
    if (s != nullptr && nBytes >= kThroughDescriptorMin && !s->pPool->bInherited &&
        nOffset <= s->nSize && nBytes <= s->nSize - nOffset && !PageMapped(pDest)) {
        const uint64_t at = s->nOffset + nOffset;
        // Past RLIMIT_FSIZE a write fails (and would raise SIGXFSZ); the view has no limit.
        if (at + nBytes <= FileSizeLimit()) {
            QuietSignals quiet;
            while (done < nBytes) {
                const ssize_t n = pwrite(s->pPool->fd, static_cast<const uint8_t*>(pSrc) + done,
                                         static_cast<size_t>(nBytes - done), static_cast<off_t>(at + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<uint64_t>(n);
            }
        }
    }
    if (done < nBytes)
        std::memcpy(static_cast<uint8_t*>(pDest) + done, static_cast<const uint8_t*>(pSrc) + done,
                    static_cast<size_t>(nBytes - done));
}

namespace pool {

#if defined(KRO_FAULT_INJECTION)
bool FindSection(const char* pszName, SectionInfo* pInfo) {
    pthread_mutex_lock(&g_lock);
    const Section* s = g_pSections;
    while (s != nullptr && std::strcmp(s->szName, pszName) != 0) s = s->pNext;
    if (s != nullptr)
        *pInfo = SectionInfo{s->pPool->fd, s->nOffset, s->nSize, s->nSpan, s->pPool->bInherited};
    pthread_mutex_unlock(&g_lock);
    return s != nullptr;
}

bool SectionNameAt(dev_t dev, ino_t ino, uint64_t nOffset, char* pszName, size_t nChars) {
    pthread_mutex_lock(&g_lock);
    const Section* s = g_pSections;
    while (s != nullptr &&
           !(s->pPool->dev == dev && s->pPool->ino == ino && s->nOffset == nOffset))
        s = s->pNext;
    if (s != nullptr && nChars > 0) {
        std::strncpy(pszName, s->szName, nChars - 1);
        pszName[nChars - 1] = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return s != nullptr;
}

int OpenPools() {
    pthread_mutex_lock(&g_lock);
    int n = 0;
    for (const Pool* p = g_pPools; p != nullptr; p = p->pNext) ++n;
    pthread_mutex_unlock(&g_lock);
    return n;
}
#endif

}  // namespace pool
}  // namespace os
}  // namespace kro
