// Mapping a swapped-in view's pages in one call. A host that paints into the
// storage Lock hands out would otherwise fault every 4 KiB page it writes
// (reads fault sixteen pages at a time). Populated for reading: a shared
// memory view then maps every page writable without dirtying anything, a
// disk pool's view maps them read-only (its writes still fault, but cheaper,
// and no page is written back for it).
//
// Measured on 4000 x 3000 x 4 after a swap-out: a full write through the
// view 19.7 ms faulting, 6.6-9.7 ms read-populated, 12-16 ms
// write-populated (MADV_POPULATE_WRITE dirties page by page); a full read
// no slower populated. A new section's first fill gains nothing (its cost
// is the allocation and zeroing of its pages: 43 ms either way), so only a
// swap-in is populated.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/os.h"
#include "platform/posix/section_backing.h"
#include "platform/posix/section_pool.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and the pages fault as before
#endif

namespace kro {
namespace os {

void PopulateView(KroHandle hSection, Mapping view) {
    if (hSection == nullptr || view.pAddress == nullptr || view.nBytes == 0) return;
    const auto* s = static_cast<const pool::Section*>(hSection);
    // A forked child's private view of an inherited pool would only take
    // page tables for pages it may never read.
    if (s->pPool->bInherited || view.nBytes > s->nSpan) return;
    // Only the ranges that hold pages: populating a hole would allocate and
    // zero its pages (6 ms for a 48 MB section never written, against 6 us
    // for the swap-in itself), which the host's own faults do no slower.
    const off_t start = static_cast<off_t>(s->nOffset), end = start + static_cast<off_t>(view.nBytes);
    auto* base = static_cast<uint8_t*>(view.pAddress);
    for (off_t at = start; at < end;) {
        const off_t data = lseek(s->pPool->fd, at, SEEK_DATA);
        if (data < 0 || data >= end) break;
        off_t hole = lseek(s->pPool->fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        // Errors leave the pages to fault as they would have.
        madvise(base + (data - start), static_cast<size_t>(hole - data), MADV_POPULATE_READ);
        at = hole;
    }
}

}  // namespace os
}  // namespace kro
