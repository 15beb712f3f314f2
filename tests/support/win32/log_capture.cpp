// Windows log capture: OutputDebugStringA and OutputDebugStringW raise
// DBG_PRINTEXCEPTION_C and DBG_PRINTEXCEPTION_WIDE_C, which a vectored
// handler catches in this process, as a debugger would, on Windows and
// under Wine alike. Every line is kept, converted to UTF-8, in arrival order.
#include "KroPlatformTypes.h"  // <windows.h>, lean

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>

#include "../log_capture.h"

namespace kro_test {
namespace {

constexpr DWORD kPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintExceptionWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

SRWLOCK g_lock = SRWLOCK_INIT;
std::string g_text;  // everything written since the start, UTF-8

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
};

std::string Utf8(const wchar_t* text, size_t count) {
    std::string out;
    if (count == 0) return out;
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), &out[0], n, nullptr, nullptr);
    return out;
}

// Narrow debugger text is in the ANSI code page, as a debugger reads it.
std::string Utf8FromAnsi(const char* text, size_t count) {
    if (count == 0) return std::string();
    const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(count), nullptr, 0);
    if (n <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(count), &wide[0], n);
    return Utf8(wide.data(), wide.size());
}

// The first parameter is the length with its terminator; the text stops
// at the first zero within it.
LONG CALLBACK OnDebugOutput(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD* record = pInfo->ExceptionRecord;
    const DWORD code = record->ExceptionCode;
    if ((code != kPrintException && code != kPrintExceptionWide) || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    try {
        std::string line;
        if (code == kPrintExceptionWide) {
            const auto* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
            if (text != nullptr && length > 0) line = Utf8(text, wcsnlen(text, length - 1));
        } else {
            const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            if (text != nullptr && length > 0) line = Utf8FromAnsi(text, strnlen(text, length - 1));
        }
        Locked lock;
        g_text += line;
    } catch (...) {
    }
    // Handled: OutputDebugStringW raises no narrow copy after a wide line.
    return EXCEPTION_CONTINUE_EXECUTION;
}

long long TextSize() {
    Locked lock;
    return static_cast<long long>(g_text.size());
}

}  // namespace

void InitLogCapture() { AddVectoredExceptionHandler(1, OnDebugOutput); }

LogCapture::LogCapture() : m_start(TextSize()) {}
LogCapture::~LogCapture() = default;

void LogCapture::Clear() { m_start = TextSize(); }

std::string LogCapture::Text() const {
    Locked lock;
    return g_text.substr(static_cast<size_t>(m_start));
}

}  // namespace kro_test
