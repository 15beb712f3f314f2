// The host's trace sink: installed by SetTraceSink, called by LogTraceW.
//
// InstallTraceSink returns only when no call into the sink it replaced, or
// into any sink installed before, is still running on another thread, so
// the host may delete those sinks at once. No lock is held across a call
// into a sink, and a sink may call back into the library, SetTraceSink
// included: called from inside Trace, it does not wait for the calls on its
// own thread's stack, which return into their sinks afterwards (a sink that
// removes itself must not delete itself before its Trace returns), nor for
// a thread that is itself waiting in an earlier SetTraceSink from inside
// Trace. A sink must not wait for a thread that is inside SetTraceSink.
// (platform/call_generations.h)
#pragma once

#include "ITraceSink.h"

namespace kro {

void InstallTraceSink(ITraceSink* pSink);
// Whether a sink is installed: two loads, for the early exit of LogTraceW.
bool TraceSinkInstalled();
// Passes the line to the sink installed now, if any.
void CallTraceSink(const wchar_t* pszLine);

}  // namespace kro
