// The heap's limit: the system's commit limit (memory plus page file), as
// the POSIX half takes memory plus swap. What is still free changes from one
// moment to the next; a request beyond the whole limit can never be backed.
#include "platform/os.h"

namespace kro {
namespace os {

uint64_t HeapLimit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullTotalPageFile;
}

}  // namespace os
}  // namespace kro
