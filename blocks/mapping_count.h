// The process-wide counter that keeps the names of all file mappings of a
// process distinct: every allocation in file mappings, contiguous or chunked,
// takes the next value once and puts it into its names.
#pragma once

#include <cstdint>

namespace kro {

// -1 at load, so that the first names carry 0. Changed only by
// NextMappingCount; read by tests.
extern int32_t g_lMappingCount;

// Increments the counter atomically and returns the new value.
int32_t NextMappingCount();

}  // namespace kro
