#include "platform/posix/section_blocks.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/posix/section_backing.h"

namespace kro {
namespace os {
namespace pool {

Status ReserveBlocks(const Section* s) {
    if (KRO_INJECT_FAULT(fault::Op::ReserveBlocks)) return Failure(ENOSPC);
    const Span reach = Reach(s->nOffset, s->nOffset + s->nSpan);
    int rc;
    do {
        rc = fallocate(s->pPool->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reach.nFrom),
                       static_cast<off_t>(reach.nTo - reach.nFrom));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Status{} : Failure(static_cast<uint32_t>(errno));
}

// Where the hole punch is refused (a seccomp filter, a file system without
// it), a mapping of the range can still drop the pages (MADV_REMOVE: it
// worked on memfd and ext4 under a seccomp filter refusing fallocate).
bool FreeRange(int fd, Span range) {
    const uint64_t bytes = range.nTo - range.nFrom;
    if (bytes == 0) return true;
    if (!KRO_INJECT_FAULT(fault::Op::PunchHole) &&
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.nFrom),
                  static_cast<off_t>(bytes)) == 0)
        return true;
    void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(range.nFrom));
    if (p == MAP_FAILED) return false;
    const bool removed =
        !KRO_INJECT_FAULT(fault::Op::RemovePages) && madvise(p, static_cast<size_t>(bytes), MADV_REMOVE) == 0;
    munmap(p, static_cast<size_t>(bytes));
    return removed;
}

}  // namespace pool
}  // namespace os
}  // namespace kro
