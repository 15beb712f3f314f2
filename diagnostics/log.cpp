#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "../allocator/library_settings.h"
#include "../platform/os.h"
#include "tags.h"
#include "wide_format.h"

namespace kro {
namespace {

constexpr size_t kMessageChars = 1024;

bool MessagesOn() { return g_Settings.m_bDumpMsg.load(std::memory_order_relaxed); }

ITraceSink* InstalledSink() {
    if (!g_Settings.m_bTraceSinkSet.load(std::memory_order_acquire)) return nullptr;
    return g_Settings.m_pTraceSink.load(std::memory_order_acquire);
}

}  // namespace

void LogMessageA(const char* pszFormat, ...) {
    if (!MessagesOn()) return;
    char message[kMessageChars] = {};
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(message, kMessageChars, pszFormat, args);
    va_end(args);
    char tag[30];
    CopyTagA(tag);
    try {
        std::string line;
        line.reserve(std::strlen(tag) + std::strlen(message) + 1);
        line += tag;
        line += message;
        line += '\n';
        os::DebugOutputA(line.c_str());
    } catch (...) {
        // Diagnostics never fail an operation.
    }
}

void LogMessageW(const wchar_t* pszFormat, ...) {
    if (!MessagesOn()) return;
    wchar_t message[kMessageChars] = {};
    va_list args;
    va_start(args, pszFormat);
    FormatWideV(message, kMessageChars, pszFormat, args);
    va_end(args);
    wchar_t tag[30];
    CopyTagW(tag);
    try {
        std::wstring line;
        line.reserve(std::wcslen(tag) + std::wcslen(message) + 1);
        line += tag;
        line += message;
        line += L'\n';
        os::DebugOutputW(line.c_str());
    } catch (...) {
    }
}

void LogTraceW(const wchar_t* pszFormat, ...) {
    if (InstalledSink() == nullptr) return;
    wchar_t line[kMessageChars] = {};
    int hour = 0, minute = 0, second = 0;
    os::LocalClock(&hour, &minute, &second);
    FormatWide(line, kMessageChars, L"%02d:%02d:%02d [%u][%04x] ", hour, minute, second,
               os::ProcessId(), os::ThreadId());
    const size_t prefix = std::wcslen(line);
    va_list args;
    va_start(args, pszFormat);
    FormatWideV(line + prefix, kMessageChars - prefix, pszFormat, args);
    va_end(args);
    // The host may have removed its sink meanwhile.
    if (ITraceSink* sink = InstalledSink()) sink->Trace(line);
}

}  // namespace kro
