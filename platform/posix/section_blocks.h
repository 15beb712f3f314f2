// A section's blocks and pages in its pool's file: reserved for a disk
// section at its creation, given back at its closing. No lock: the pool set
// decides which range is whose (section_pool_set.h).
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "platform/posix/section_pool.h"

namespace kro {
namespace os {
namespace pool {

// Takes the blocks of the section's reach (section_backing.h) now: a full disk then fails the
// creation instead of a later page fault in the host (SIGBUS).
Status ReserveBlocks(const Section* s);

// Frees the pages (and a disk pool's blocks) of range; false where nothing
// could free them.
bool FreeRange(int fd, Span range);

}  // namespace pool
}  // namespace os
}  // namespace kro
