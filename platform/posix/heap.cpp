// The heap's limit: the same commit limit that pages and sections are held to.
#include "platform/os.h"
#include "platform/posix/commit_limit.h"

namespace kro {
namespace os {

uint64_t HeapLimit() { return CommitLimit(); }

}  // namespace os
}  // namespace kro
