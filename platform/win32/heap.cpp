// The heap's limit: the same commit limit that pages and sections are held to.
// What is still free changes from one moment to the next; a request beyond
// the whole limit can never be backed.
#include "platform/os.h"
#include "platform/win32/commit_limit.h"

namespace kro {
namespace os {

uint64_t HeapLimit() { return CommitLimit(); }

}  // namespace os
}  // namespace kro
