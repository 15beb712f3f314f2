// RLIMIT_FSIZE: a file (a memfd too) grown past it raises SIGXFSZ, so sizes
// are compared with it before anything is written.
#pragma once

#include <cstdint>

namespace kro {
namespace os {

// The soft limit now, in bytes; UINT64_MAX when there is none.
uint64_t FileSizeLimit();

// Sizes the file of fd to nSize bytes although that is past the soft limit:
// in a vfork child whose soft limit is raised to the hard one (the limit
// of this process, and of the host's own writes, never changes). False
// where the hard limit is below nSize too.
bool SizePastLimit(int fd, uint64_t nSize);

}  // namespace os
}  // namespace kro
