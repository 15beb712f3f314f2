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
    // A forked child's private view of an inherited pool would only take
    // page tables for pages it may never read.
    if (static_cast<const pool::Section*>(hSection)->pPool->bInherited) return;
    // Errors leave the pages to fault as they would have.
    madvise(view.pAddress, static_cast<size_t>(view.nBytes), MADV_POPULATE_READ);
}

}  // namespace os
}  // namespace kro
