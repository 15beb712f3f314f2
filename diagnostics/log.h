// The message log: debugger lines behind the message tag while the
// registry's "DumpMsg" switch is on, and trace lines to the host's sink.
// Formats follow one convention in both widths: in a wide format %s is a
// wide string and %S a narrow one.
#pragma once

namespace kro {

void RegisterLogTag(const char* pszNarrowName, const wchar_t* pszWideName);
void LogMessageA(const char* pszFormat, ...);
void LogMessageW(const wchar_t* pszFormat, ...);
void LogTraceW(const wchar_t* pszFormat, ...);

}  // namespace kro

// Trace lines name the source file and line of the call.
#define KRO_WIDEN2(x) L##x
#define KRO_WIDEN(x) KRO_WIDEN2(x)
#define KRO_WFILE KRO_WIDEN(__FILE__)
