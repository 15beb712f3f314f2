// The heap's limit: the same commit limit that pages and sections are held
// to; and the charges of large blocks (platform/heap.h).
#include <malloc.h>

#include "platform/os.h"
#include "platform/posix/commit_limit.h"

namespace kro {
namespace os {

uint64_t HeapLimit() { return CommitLimit(); }

// Only a block this large can have been charged: the table is not asked
// about the small ones.
void ReleaseHeapCommit(void* p) {
    if (p != nullptr && malloc_usable_size(p) >= kChargedHeapBytes) ReleaseCommit(p, 0);
}

}  // namespace os
}  // namespace kro
