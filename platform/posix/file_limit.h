// RLIMIT_FSIZE: a file (a memfd too) grown past it raises SIGXFSZ, so sizes
// are compared with it before anything is written.
#pragma once

#include <cstdint>

namespace kro {
namespace os {

// The soft limit now, in bytes; UINT64_MAX when there is none.
uint64_t FileSizeLimit();

}  // namespace os
}  // namespace kro
