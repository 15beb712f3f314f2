// The allocator's process-wide settings. They live in static storage and are
// zero at load; no code of the library runs to initialise them. Each field is
// written with a single store and read with a single load. The log keeps its
// own state (diagnostics/log_state.h).
#pragma once

#include <atomic>

namespace kro {

struct LibrarySettings {
    std::atomic<bool> m_bEnableChunkAllocate;
};

extern LibrarySettings g_Settings;

}  // namespace kro
