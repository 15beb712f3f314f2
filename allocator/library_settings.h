// The one process-wide settings record. It lives in static storage and is
// zero at load; no code of the library runs to initialise it. Every field is
// written with a single store and read with a single load.
#pragma once

#include <atomic>

#include "ITraceSink.h"

namespace kro {

struct LibrarySettings {
    std::atomic<bool> m_bEnableChunkAllocate;
    std::atomic<ITraceSink*> m_pTraceSink;
    std::atomic<bool> m_bTraceSinkSet;
    std::atomic<bool> m_bDumpMsg;
    // The tags change under the log's own lock (diagnostics/tags.cpp).
    wchar_t m_szTagW[30];
    char m_szTagA[30];
};

extern LibrarySettings g_Settings;

// The registry key under HKEY_LOCAL_MACHINE that holds every setting.
constexpr const wchar_t* kRegistryRoot = L"SOFTWARE\\Quorvel\\Ondrevale";

}  // namespace kro
