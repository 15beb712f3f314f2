// The sections' fork hooks: the pool set's lock is held across fork(), so
// that the child inherits whole books; the child's pools become inherited
// and its views of them private (section_pool.h).
#pragma once

#include "platform/posix/section_pool.h"

namespace kro {
namespace os {
namespace pool {

void BeforeFork();
void AfterForkInParent();
// The child is single-threaded here and holds the lock BeforeFork took.
void AfterForkInChild();
// Registers the three once, before the first pool is made.
void RegisterForkHandlers();

// Called in a forked child, single-threaded: every view of a pool becomes a
// private mapping of the same range, or is unmapped where it cannot.
void MakeViewsPrivate(const Pool* pPools);

}  // namespace pool
}  // namespace os
}  // namespace kro
