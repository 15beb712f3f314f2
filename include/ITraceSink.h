// SPDX-License-Identifier: MIT
// The host's trace sink, installed with the allocator's SetTraceSink. The
// library calls only slot 3, Trace, with one zero-terminated line (a time,
// process and thread prefix, no line feed) that is valid during the call;
// it ignores the result, never takes a reference on the sink and never
// destroys it. It has no destructor slot, so slot i is vtable index i under
// every compiler, the host's included.
//
// Trace runs on the thread that traces, on several at once, sometimes while
// the library holds a buffer's lock: a sink copies what it keeps and must
// not wait for another thread that uses the library or is in SetTraceSink.
// Trace lines go to the sink whatever the debug-message switch says.
#pragma once

#include <cstdint>

class ITraceSink {
public:
    virtual int32_t Reserved0() = 0;
    virtual int32_t Reserved1() = 0;
    virtual int32_t Reserved2() = 0;
    virtual int32_t Trace(const wchar_t* pszLine) = 0;

protected:
    ~ITraceSink() = default;
};
