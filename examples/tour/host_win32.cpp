// The tour's system layer on Windows (and under Wine).
#include "KroPlatformTypes.h"  // <windows.h>, lean

#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"

namespace tour {
namespace {

constexpr DWORD kPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintExceptionWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

// Stays null until CaptureDebugOutput opens the file, which the handler checks before it writes.
std::FILE* g_debugLog = nullptr;
std::wstring g_scratchKey;  // below HKEY_CURRENT_USER, this process's HKEY_LOCAL_MACHINE
// WriteSettings creates the key only while this is null, so later calls reuse it; RemoveSettings
// closes it and sets it back to null.
HKEY g_root = nullptr;
HMODULE g_python = nullptr;  // an interpreter the tour loaded itself

std::string ErrorText(DWORD code) { return "error " + std::to_string(code); }

// OutputDebugString raises these exceptions for a debugger; handled here,
// the lines go to the tour's file instead, in UTF-8.
LONG CALLBACK OnDebugOutput(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD* record = pInfo->ExceptionRecord;
    const DWORD code = record->ExceptionCode;
    // Other exceptions go on to the next handler untouched. The first parameter is the length of
    // the text in characters, terminator included, and the second is its address, so both must be
    // present.
    if ((code != kPrintException && code != kPrintExceptionWide) || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    // A length of 0 is kept out because length - 1 below would wrap round to a huge size_t.
    if (g_debugLog != nullptr && length > 0 && record->ExceptionInformation[1] != 0) {
        if (code == kPrintExceptionWide) {
            const auto* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
            // The bound leaves out the terminator: "abc" arrives with length 4, and at most 3
            // characters are converted.
            const int count = static_cast<int>(wcsnlen(text, length - 1));
            char utf8[4096];
            const int n = WideCharToMultiByte(CP_UTF8, 0, text, count, utf8, sizeof(utf8), nullptr, nullptr);
            if (n > 0) std::fwrite(utf8, 1, static_cast<size_t>(n), g_debugLog);
        } else {
            const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            std::fwrite(text, 1, strnlen(text, length - 1), g_debugLog);
        }
        // The file stays open while the tour runs, so each line is flushed to be readable from
        // outside at once.
        std::fflush(g_debugLog);
    }
    // Handled: OutputDebugStringW raises no narrow copy after a wide line.
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Creates the key, missing parents included, or opens the one that exists, then sets the value, so
// a repeated call simply overwrites. The key has to be volatile: Windows refuses a lasting key
// below a volatile one.
bool SetDword(HKEY key, const wchar_t* subkey, const wchar_t* name, DWORD value, std::string* error) {
    HKEY hKey = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(key, subkey, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &hKey, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(hKey);
    }
    // Registry functions return their error code and do not set GetLastError, hence the text is
    // made from rc.
    if (rc != ERROR_SUCCESS) *error = "registry: " + ErrorText(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

}  // namespace

std::string ExecutableDirectory() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A return equal to the buffer size means the path was cut off. The empty result leaves
    // LibraryPath in main.cpp with the bare library name.
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string dir(path, n);
    // Keeps the trailing separator, so a file name can be appended directly: "C:\bin\tour.exe"
    // gives "C:\bin\". Without any separator, npos + 1 is 0 and the result is empty.
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

char PathSeparator() { return '\\'; }

bool MakeScratchDirectory(std::string* path, std::string* error) {
    char temp[MAX_PATH] = {};
    const DWORD n = GetTempPathA(MAX_PATH, temp);
    // For a buffer that is too small GetTempPathA returns the size it needs, so a large n is a
    // failure as well.
    if (n == 0 || n >= MAX_PATH) {
        *error = "GetTempPath: " + ErrorText(GetLastError());
        return false;
    }
    // Creating the directory is itself the test whether the name is free, so two processes can't
    // both get it. Process 1234 tries kro-tour-1234-0, then kro-tour-1234-1, and so on; temp
    // already ends in a backslash.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = std::string(temp) + "kro-tour-" +
                                      std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            *path = candidate;
            return true;
        }
        // Only a name already taken is worth another attempt; another error, such as denied
        // access, would just repeat.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = "CreateDirectory: " + ErrorText(GetLastError());
    return false;
}

bool EnsureDirectory(const std::string& path, std::string* error) {
    // An existing directory counts as success, so --out can name the same one in every run. Only
    // the last component is created: a missing parent is an error.
    if (CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    *error = path + ": CreateDirectory: " + ErrorText(GetLastError());
    return false;
}

void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) *error = "LoadLibrary: " + ErrorText(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// The library reads HKEY_LOCAL_MACHINE, which only an administrator may
// write. The tour points this process's HKEY_LOCAL_MACHINE at a volatile
// key of the user's own (RegOverridePredefKey) and writes the values there;
// an installer would write them to the machine's key once.
bool WriteSettings(const std::string& /*directory*/, const Settings& settings, std::string* error) {
    // The first call sets up the redirection; later ones, from Tour::SetChunkSwitch, only rewrite
    // the values.
    if (g_root == nullptr) {
        g_scratchKey = L"Software\\KroBufferAllocatorTour\\" + std::to_wstring(GetCurrentProcessId());
        // Process ids are reused, so a key left by an earlier process with the same id is cleared
        // first.
        RegDeleteTreeW(HKEY_CURRENT_USER, g_scratchKey.c_str());
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, g_scratchKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &g_root, nullptr);
        // From here on, whatever this process opens below HKEY_LOCAL_MACHINE is looked up below
        // g_root, so the library finds the values written next under its usual path.
        if (rc == ERROR_SUCCESS) rc = RegOverridePredefKey(HKEY_LOCAL_MACHINE, g_root);
        if (rc != ERROR_SUCCESS) {
            *error = "registry: " + ErrorText(static_cast<DWORD>(rc));
            return false;
        }
    }
    const wchar_t* base = L"SOFTWARE\\Quorvel\\Ondrevale";
    if (!SetDword(g_root, base, L"EnableChunkAllocate", settings.enableChunkAllocate ? 1 : 0, error))
        return false;
    for (const wchar_t* kind : {L"CBufferAllocator", L"KroBlockBuffer", L"CZEMImageBuffer"}) {
        const std::wstring key = std::wstring(base) + L"\\" + kind;
        if (!SetDword(g_root, key.c_str(), L"DumpMsg", settings.dumpMessages ? 1 : 0, error)) return false;
    }
    return true;
}

// Does nothing when no key was created or when called a second time. The order matters: the
// override is lifted first, and the handle is closed before the tree is deleted, because a deleted
// key lingers until its last handle is closed.
void RemoveSettings() {
    if (g_root == nullptr) return;
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(g_root);
    g_root = nullptr;
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratchKey.c_str());
    // The parent goes too when no other tour is running.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KroBufferAllocatorTour");
}

bool CaptureDebugOutput(const std::string& path, std::string* error) {
    g_debugLog = std::fopen(path.c_str(), "wb");
    if (g_debugLog == nullptr) {
        *error = path + ": cannot be created";
        return false;
    }
    // The 1 puts the handler ahead of those already registered. The file is open by now, so the
    // first line raised is caught.
    AddVectoredExceptionHandler(1, OnDebugOutput);
    return true;
}

// Views of sections are MEM_MAPPED regions; the loaded modules are MEM_IMAGE.
uint64_t SharedMappedBytes() {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    const char* address = nullptr;
    // Walks the address space from 0, one region at a time; VirtualQuery fails past the last user
    // address, which ends the loop.
    while (VirtualQuery(address, &info, sizeof(info)) == sizeof(info)) {
        // A region is a run of pages with equal attributes, so one view may come as several
        // regions and is summed up. Address space only reserved is not counted.
        if (info.State == MEM_COMMIT && info.Type == MEM_MAPPED) total += info.RegionSize;
        const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        // Stops if the sum wraps round at the top of the address space, where the walk would
        // otherwise start again.
        if (next <= address) break;
        address = next;
    }
    return total;
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void* FindPythonFunction(const char* name) {
    // An interpreter loaded by LoadPython comes first; otherwise only a python3.dll already in the
    // process is used, as GetModuleHandleA loads nothing. The result is null if there is neither.
    HMODULE python = g_python != nullptr ? g_python : GetModuleHandleA("python3.dll");
    return python != nullptr ? reinterpret_cast<void*>(GetProcAddress(python, name)) : nullptr;
}

bool LoadPython(const std::string& path, std::string* error) {
    g_python = LoadLibraryA(path.c_str());
    if (g_python != nullptr) return true;
    *error = "LoadLibrary: " + ErrorText(GetLastError());
    return false;
}

}  // namespace tour
