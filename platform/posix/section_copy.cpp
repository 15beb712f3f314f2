#include "platform/posix/section_copy.h"
#include "platform/posix/page_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomics.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/quiet_signals.h"
#include "platform/posix/section_backing.h"

namespace kro {
namespace os {
namespace pool {
namespace {

// /proc/self/pagemap, opened on first use: -2 not yet, -1 unavailable.
int g_nPagemap = -2;

int Pagemap() {
    int fd = LoadAcquire(&g_nPagemap);
    if (fd != -2) return fd;
    int opened = OpenAboveStdio("/proc/self/pagemap", O_RDONLY);
    if (opened < 0) opened = -1;
    // Two threads at once: one descriptor is kept.
    int expected = -2;
    if (AtomicCompareExchange(&g_nPagemap, &expected, opened)) return opened;
    if (opened >= 0) close(opened);
    return expected;
}

bool PageMapped(const void* p) {
    const int fd = Pagemap();
    if (fd < 0) return true;  // unknown: the view is the safe way
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / PageBytes() * sizeof(entry));
    if (pread(fd, &entry, sizeof(entry), at) != static_cast<ssize_t>(sizeof(entry))) return true;
    return (entry >> 63) != 0;
}

// Whether the copy should go through the pool's descriptor: the view has
// no page table entries at its start. An inherited pool's range is not
// what the child's private view holds.
bool ThroughDescriptor(const Section* s, uint64_t nOffset, const void* pView, uint64_t nBytes) {
    // A huge-page pool takes no write(): its pages are reached through views.
    return s != nullptr && nBytes >= kThroughDescriptorMin && !s->pPool->bInherited &&
           s->pPool->backing != Backing::Huge && nOffset <= s->nSize && nBytes <= s->nSize - nOffset &&
           !PageMapped(pView);
}

}  // namespace

// The part the descriptor did not take, or all of it where the view's pages
// are mapped already, goes through the view.
void CopySection(const Section* s, uint64_t nOffset, uint8_t* pDest, const uint8_t* pSrc, uint64_t nBytes,
                 bool bInto) {
    uint64_t done = 0;
    if (ThroughDescriptor(s, nOffset, bInto ? pDest : pSrc, nBytes)) {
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

void ForgetPagemap() {
    const int fd = LoadRelaxed(&g_nPagemap);
    if (fd >= 0) close(fd);
    StoreRelaxed(&g_nPagemap, -2);
}

}  // namespace pool
}  // namespace os
}  // namespace kro
