// Paging-file sections as ranges of a few large sparse objects (see
// section_pool.h): the os.h entry points. The handle is the section's
// record, so that null means "no section". The name is not visible to the
// system: /proc/PID/fd shows the pools, each as "memfd:KroBufferAllocator
// sections" or as the deleted file of a disk pool. The rooms behind them:
// the pool set (placement, lifetime, views), the blocks (reservation and
// hole punching), the copies (descriptor or view), the fork hooks.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <new>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/huge_pages.h"
#include "platform/posix/page_size.h"
#include "platform/posix/section_blocks.h"
#include "platform/posix/section_copy.h"
#include "platform/posix/section_fork.h"
#include "platform/posix/section_pool.h"
#include "platform/posix/section_pool_set.h"
#include "platform/posix/utf8.h"

namespace kro {
namespace os {
namespace {

using pool::Backing;
using pool::Section;
using pool::Span;
using pool::View;

Section* FromHandle(KroHandle h) { return static_cast<Section*>(h); }

}  // namespace

Result<KroHandle> CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX)) return Failed<KroHandle>(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::Section)) return Failed<KroHandle>(ENOMEM);
    const uint64_t page = PageBytes();
    const uint64_t span = (nSize + page - 1) / page * page;
    pool::RegisterForkHandlers();
    pool::PoolSet& pools = pool::ThePools();
    // A section committed at creation is charged at once, one on disk too
    // (no request may pass what memory and swap could back, as on Windows);
    // a disk section's blocks are taken at its creation either way.
    if (!bReserveOnly && nSize > CommitLimit()) return Failed<KroHandle>(ENOMEM);
    if (span > pools.FileLimit()) return Failed<KroHandle>(EFBIG);
    // Memory pools are charged as process memory is: the figure that the
    // choice of backing reads is renewed here, outside the pools' lock, and
    // a section memory cannot hold goes to disk where it can.
    (void)CommitFits(span);
    // Reserved huge pages, where free ones can hold it; read outside the lock.
    const uint64_t hugeSpan = huge::Wanted(span) ? huge::Span(span) : 0;
    if (hugeSpan > pools.FileLimit()) return Failed<KroHandle>(EFBIG);
    auto* s = new (std::nothrow) Section{};
    if (s == nullptr) return Failed<KroHandle>(ENOMEM);
    s->nSize = nSize;
    s->nSpan = span;
#if defined(KRO_FAULT_INJECTION)
    WideToUtf8(pszName != nullptr ? pszName : L"", s->szName, sizeof(s->szName));
#else
    (void)pszName;
#endif
    const Status placed = pools.Place(s, hugeSpan);
    // A memory pool refused may have become a disk pool. Huge pages are
    // taken now as well: a fault finding none would be SIGBUS.
    const Backing backing = placed ? s->pPool->backing : Backing::Count;
    const bool inMemory = backing == Backing::Memory;
    Status reserved = placed && !inMemory ? pool::ReserveBlocks(s) : Status{};
    if (inMemory && !ChargeCommit(span)) reserved = Failure(ENOMEM);
    if (placed && !reserved) {
        pool::FreeRange(s->pPool->fd, pools.Withdraw(s));  // what part of the range was taken
        pools.Unplace(s, true);
    }
    if (!placed || !reserved) {
        delete s;
        if (hugeSpan != 0 && (backing == Backing::Huge || !placed)) {  // small pages, never a failure
            huge::NoteShortage();
            return CreateSection(pszName, nSize, bReserveOnly);
        }
        return Result<KroHandle>{nullptr, placed ? reserved : placed};
    }
    if (inMemory) RecordCommit(s, span, s->pPool->fd, s->nOffset);
    KRO_TRACK_SECTION(s, +1, nSize, bReserveOnly);
    return Succeeded<KroHandle>(s);
}

Status CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return Failure(EINVAL);
    Section* s = FromHandle(hSection);
    pool::PoolSet& pools = pool::ThePools();
    if (s->pPool->backing == Backing::Memory) ReleaseCommit(s, s->nSpan);
    // The pages go now; the pool's descriptor stays while it has sections.
    const Span range = pools.Withdraw(s);
    pools.Unplace(s, pool::FreeRange(s->pPool->fd, range));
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
    if (!pool::ThePools().AddView(v)) {  // a view the forked child could not find would stay shared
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
    View* gone = pool::ThePools().RemoveView(view.pAddress);
    // A huge-page view is whole huge pages, and munmap refuses less.
    const uint64_t length =
        gone != nullptr ? huge::ViewLength(gone->pSection->pPool->backing, view.nBytes) : view.nBytes;
    delete gone;
    if (munmap(view.pAddress, static_cast<size_t>(length)) != 0) return Failure(static_cast<uint32_t>(errno));
    KRO_TRACK(fault::Live::Views, -1, view.nBytes);
    return Status{};
}

void CopyIntoSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes) {
    pool::CopySection(FromHandle(hSection), nOffset, static_cast<uint8_t*>(pDest),
                      static_cast<const uint8_t*>(pSrc), nBytes, true);
}

// Reads after a swap-in, or of pages never touched, fault nothing in.
void CopyFromSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes) {
    pool::CopySection(FromHandle(hSection), nOffset, static_cast<uint8_t*>(pDest),
                      static_cast<const uint8_t*>(pSrc), nBytes, false);
}

}  // namespace os
}  // namespace kro
