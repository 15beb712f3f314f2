// The system's page size. glibc answers it from what the kernel handed the
// process at its start, without a system call, so it is read at each use:
// no static's guard, which a child forked during its initialisation would
// wait on for ever.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace kro {
namespace os {

inline uint64_t PageBytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace os
}  // namespace kro
