// The system's commit limit, which every committed page is charged against.
#pragma once

#include <cstdint>

namespace kro {
namespace os {

// Physical memory plus the page files as they stand (GlobalMemoryStatusEx's
// ullTotalPageFile, the same figure as GetPerformanceInfo's CommitLimit), read
// at each call: page files may grow. Windows refuses commits beyond it, but
// Wine charges no commit for paging-file sections and grants any size, so
// the layer checks each commit itself, as the POSIX half does.
uint64_t CommitLimit();

// The commit the system reports available now (ullAvailPageFile): what a
// new commit may take.
uint64_t CommitAvailable();

}  // namespace os
}  // namespace kro
