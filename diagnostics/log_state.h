// The log's process-wide state. It lives in static storage and is zero at
// load; no code of the library runs to initialise it. Each field is written
// with a single store and read with a single load (platform/atomics.h).
#pragma once

#include <cstdint>

#include "ITraceSink.h"

namespace kro {

struct LogState {
    // The message switch.
    bool m_bDumpMsg;
    // The tags change under the log's own lock (diagnostics/tags.cpp).
    wchar_t m_szTagW[30];
    char m_szTagA[30];
    // Written only by InstallTraceSink (diagnostics/trace_sink.cpp).
    ITraceSink* m_pTraceSink;
    bool m_bTraceSinkSet;
};

extern LogState g_LogState;

}  // namespace kro
