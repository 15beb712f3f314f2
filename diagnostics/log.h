// The message log: debugger lines behind the message tag while the
// registry's "DumpMsg" switch is on, and trace lines to the host's sink.
// Formats follow one convention in both widths: in a wide format %s is a
// wide string and %S a narrow one.
#pragma once

#include <cstdint>

namespace kro {

void LogMessageA(const char* pszFormat, ...);
void LogMessageW(const wchar_t* pszFormat, ...);
void LogTraceW(const wchar_t* pszFormat, ...);

// Addresses print as their low 32 bits with %x.
inline unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace kro

// Trace lines name the source file and line of the call.
#define KRO_WIDEN2(x) L##x
#define KRO_WIDEN(x) KRO_WIDEN2(x)
#define KRO_WFILE KRO_WIDEN(__FILE__)
