/*
 * Asks Windows for the commit limit, and answers with the largest uint64_t if the query fails, so
 * that no size exceeds it.
 */
#include "platform/win32/commit_limit.h"

#include "platform/os.h"

namespace kro {
namespace os {

uint64_t CommitLimit() {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the length is set beforehand.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
    return status.ullTotalPageFile;
}

}  // namespace os
}  // namespace kro
