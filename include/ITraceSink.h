// The host's trace sink. The library calls only slot 3, Trace, with a
// zero-terminated line that is valid during the call; it never takes a
// reference on the sink and never destroys it. It has no destructor slot,
// so slot i is vtable index i under every compiler, the host's included.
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
