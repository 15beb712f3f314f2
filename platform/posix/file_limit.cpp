#include "platform/posix/file_limit.h"

#include <sys/resource.h>

namespace kro {
namespace os {

uint64_t FileSizeLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace os
}  // namespace kro
