#include "platform/posix/commit_limit.h"

#include <sys/sysinfo.h>

namespace kro {
namespace os {

uint64_t CommitLimit() {
    static const uint64_t limit = [] {
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return UINT64_MAX;
        return (static_cast<uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
    }();
    return limit;
}

}  // namespace os
}  // namespace kro
