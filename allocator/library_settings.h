// The allocator's process-wide settings. They live in static storage and are
// zero at load; no code of the library runs to initialise them. Each field is
// written with a single store and read with a single load (platform/atomics.h). The log keeps its
// own state (diagnostics/log_state.h).
#pragma once

namespace kro {

struct LibrarySettings {
    bool m_bEnableChunkAllocate;
};

extern LibrarySettings g_Settings;

}  // namespace kro
