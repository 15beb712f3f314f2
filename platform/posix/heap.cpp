// The heap's limit: the same commit limit that pages and sections are held to.
#include "../os.h"
#include "commit_limit.h"

namespace kro {
namespace os {

uint64_t HeapLimit() { return CommitLimit(); }

}  // namespace os
}  // namespace kro
