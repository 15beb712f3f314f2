/*
 * Turns printf-style calls into single lines for two outputs: the debugger, while the message
 * switch is on, and the host's trace sink, while one is installed. The narrow and wide message
 * calls share one template, in which overloads chosen by character type do the formatting, the tag
 * copy and the output. Both kinds of line are formatted in fixed 1024-character stack buffers, so
 * longer text is cut.
 */
#include "diagnostics/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "diagnostics/log_state.h"
#include "diagnostics/tags.h"
#include "diagnostics/trace_sink.h"
#include "diagnostics/wide_format.h"
#include "platform/atomics.h"
#include "platform/os.h"

namespace kro {
namespace {

constexpr size_t kMessageChars = 1024;

bool MessagesOn() { return LoadRelaxed(&g_LogState.m_bDumpMsg); }

// What differs between the narrow and the wide message.
void FormatV(char* pBuffer, size_t nCount, const char* pszFormat, va_list args) {
    std::vsnprintf(pBuffer, nCount, pszFormat, args);
}
void FormatV(wchar_t* pBuffer, size_t nCount, const wchar_t* pszFormat, va_list args) {
    FormatWideV(pBuffer, nCount, pszFormat, args);
}
void DebugOutput(const char* pszLine) { os::DebugOutputA(pszLine); }
void DebugOutput(const wchar_t* pszLine) { os::DebugOutputW(pszLine); }

template <typename Char>
void WriteMessage(const Char* pszFormat, va_list args) {
    Char message[kMessageChars] = {};
    FormatV(message, kMessageChars, pszFormat, args);
    Char tag[30];
    CopyTag(tag);
    try {
        using Traits = std::char_traits<Char>;
        std::basic_string<Char> line;
        // One reservation covers tag, message and newline, so the appends below need no further
        // allocation. It can throw, and then the line is dropped.
        line.reserve(Traits::length(tag) + Traits::length(message) + 1);
        line += tag;
        line += message;
        line += Char('\n');
        DebugOutput(line.c_str());
    } catch (...) {
        // Diagnostics never fail an operation.
    }
}

}  // namespace

void LogMessageA(const char* pszFormat, ...) {
    if (!MessagesOn()) return;
    va_list args;
    va_start(args, pszFormat);
    WriteMessage(pszFormat, args);
    va_end(args);
}

void LogMessageW(const wchar_t* pszFormat, ...) {
    if (!MessagesOn()) return;
    va_list args;
    va_start(args, pszFormat);
    WriteMessage(pszFormat, args);
    va_end(args);
}

void LogTraceW(const wchar_t* pszFormat, ...) {
    if (!TraceSinkInstalled()) return;
    wchar_t line[kMessageChars] = {};
    int hour = 0, minute = 0, second = 0;
    os::LocalClock(&hour, &minute, &second);
    FormatWide(line, kMessageChars, L"%02d:%02d:%02d [%u][%04x] ", hour, minute, second, os::ProcessId(),
               os::ThreadId());
    // The prefix length varies with the process id, so it is measured: "09:05:07 [1234][00ab] "
    // takes 22 characters and leaves 1002 for the message and its terminator.
    const size_t prefix = std::char_traits<wchar_t>::length(line);
    va_list args;
    va_start(args, pszFormat);
    FormatWideV(line + prefix, kMessageChars - prefix, pszFormat, args);
    va_end(args);
    CallTraceSink(line);
}

}  // namespace kro
