#include "diagnostics/trace_sink.h"

#include "diagnostics/log_state.h"
#include "platform/atomics.h"
#include "platform/call_generations.h"

namespace kro {
namespace {

// Every call into a sink runs as a call of this object's.
os::CallGenerations g_sinkCalls;

}  // namespace

void InstallTraceSink(ITraceSink* pSink) {
    LogState& s = g_LogState;
    g_sinkCalls.Advance([&] {
        // Sink before flag, so that a reader that sees the flag sees this sink.
        AtomicStore(&s.m_pTraceSink, pSink);
        AtomicStore(&s.m_bTraceSinkSet, pSink != nullptr);
    });
}

bool TraceSinkInstalled() {
    return LoadAcquire(&g_LogState.m_bTraceSinkSet) && LoadAcquire(&g_LogState.m_pTraceSink) != nullptr;
}

void CallTraceSink(const wchar_t* pszLine) {
    const LogState& s = g_LogState;
    ITraceSink* sink = nullptr;
    const os::CallGenerations::Call call(
        g_sinkCalls, [&] { sink = AtomicLoad(&s.m_bTraceSinkSet) ? AtomicLoad(&s.m_pTraceSink) : nullptr; });
    // The host may have removed its sink meanwhile.
    if (sink != nullptr) sink->Trace(pszLine);
}

}  // namespace kro
