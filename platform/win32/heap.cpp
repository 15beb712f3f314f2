// The heap's limit: the commit the page file can still give, which is what
// a heap block of that size would be charged against.
#include "../os.h"

namespace kro {
namespace os {

uint64_t HeapLimit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullAvailPageFile;
}

}  // namespace os
}  // namespace kro
