/*
 * Gives the process registry settings of its own and records its debug strings. SetUp comes first:
 * it creates a key named after the process id, points HKEY_LOCAL_MACHINE at it, writes two values
 * and installs the exception handler. From then on OnDebugOutput appends each string to g_text,
 * which OutputCount searches. TearDown removes the handler, the redirection and the key, but
 * leaves the collected text.
 */
#include "host_setup.h"

#include "runtime.h"

namespace host {
namespace {

constexpr DWORD kPrintException = 0x40010006u;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintExceptionWide = 0x4001000Au;  // DBG_PRINTEXCEPTION_WIDE_C
constexpr long kContinueExecution = -1;
constexpr long kContinueSearch = 0;

char g_text[1 << 16];
SIZE_T g_length = 0;
wchar_t g_scratchKey[96];
HKEY g_root = nullptr;
void* g_handler = nullptr;

// Text past 65535 characters is dropped, so later output no longer raises a count.
void Append(char c) {
    if (g_length + 1 < sizeof(g_text)) g_text[g_length++] = c;
}

// The first parameter is the length with its terminator. The library's
// texts are ASCII, so a wide line is narrowed character by character.
long __stdcall OnDebugOutput(ExceptionPointers* info) {
    const ExceptionRecord* record = info->record;
    if ((record->code != kPrintException && record->code != kPrintExceptionWide) ||
        record->parameterCount < 2)
        return kContinueSearch;
    // For "ab" the length is 3, and the loops stop after index 1.
    const SIZE_T length = record->information[0];
    if (record->code == kPrintExceptionWide) {
        const auto* text = reinterpret_cast<const wchar_t*>(record->information[1]);
        for (SIZE_T i = 0; text != nullptr && i + 1 < length && text[i] != 0; ++i)
            Append(text[i] < 128 ? static_cast<char>(text[i]) : '?');
    } else {
        const auto* text = reinterpret_cast<const char*>(record->information[1]);
        for (SIZE_T i = 0; text != nullptr && i + 1 < length && text[i] != 0; ++i) Append(text[i]);
    }
    // Execution resumes after the raise, as if a debugger had taken the string.
    return kContinueExecution;
}

// Needs g_root open. The keys are volatile because Windows allows no lasting key under a volatile
// one.
void SetDword(const wchar_t* subkey, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExW(g_root, subkey, 0, nullptr, kRegOptionVolatile, kKeySetValue, nullptr, &key,
                            nullptr) == 0);
    REQUIRE(RegSetValueExW(key, name, 0, kRegDword, reinterpret_cast<const unsigned char*>(&value),
                           sizeof(value)) == 0);
    RegCloseKey(key);
}

}  // namespace

void SetUp() {
    static const wchar_t kPrefix[] = L"Software\\KroBufferAllocatorTests\\msvchost-";
    SIZE_T n = 0;
    for (; kPrefix[n] != 0; ++n) g_scratchKey[n] = kPrefix[n];
    wchar_t digits[12];
    int count = 0;
    // Digits come out lowest first: 407 gives 7, 0, 4, which the next loop copies backwards. A
    // DWORD has at most ten.
    for (DWORD pid = GetCurrentProcessId(); pid != 0 || count == 0; pid /= 10)
        digits[count++] = static_cast<wchar_t>(L'0' + pid % 10);
    while (count > 0) g_scratchKey[n++] = digits[--count];
    g_scratchKey[n] = 0;

    // Clears what an earlier process with the same id may have left; the key is usually absent, so
    // the result is ignored.
    RegDeleteTreeW(KRO_HKEY_CURRENT_USER, g_scratchKey);
    REQUIRE(RegCreateKeyExW(KRO_HKEY_CURRENT_USER, g_scratchKey, 0, nullptr, kRegOptionVolatile,
                            kKeyAllAccess, nullptr, &g_root, nullptr) == 0);
    REQUIRE(RegOverridePredefKey(KRO_HKEY_LOCAL_MACHINE, g_root) == 0);
    SetDword(L"SOFTWARE\\Quorvel\\Ondrevale", L"EnableChunkAllocate", 1);
    SetDword(L"SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer", L"DumpMsg", 1);
    g_handler = AddVectoredExceptionHandler(1, OnDebugOutput);
    REQUIRE(g_handler != nullptr);
}

void TearDown() {
    RemoveVectoredExceptionHandler(g_handler);
    RegOverridePredefKey(KRO_HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(g_root);
    RegDeleteTreeW(KRO_HKEY_CURRENT_USER, g_scratchKey);
}

// Overlapping matches count too: "aa" occurs twice in "aaa".
int OutputCount(const char* text) {
    const SIZE_T n = Length(text);
    int count = 0;
    for (SIZE_T i = 0; i + n <= g_length; ++i)
        if (memcmp(g_text + i, text, n) == 0) ++count;
    return count;
}

}  // namespace host
