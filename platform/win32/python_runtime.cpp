// The host's Python runtime: python3.dll, the stable ABI's own DLL, when the
// host has loaded it; else any loaded python3*.dll (python38.dll,
// python312.dll, ...) that exports every name.
#include <cwchar>
#include <new>

#include "platform/os.h"  // <windows.h> first
// K32EnumProcessModules lives in kernel32 from Windows 7 on: no psapi.dll.
#include <psapi.h>

namespace kro {
namespace os {
namespace {

constexpr size_t kMaxFunctions = 16;

// The module's file name without its directory, when it is python3*.dll.
bool IsPythonDll(const wchar_t* pszPath) {
    const wchar_t* name = pszPath;
    for (const wchar_t* p = pszPath; *p != 0; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    const size_t length = std::wcslen(name);
    return length >= 11 && _wcsnicmp(name, L"python3", 7) == 0 && _wcsicmp(name + length - 4, L".dll") == 0;
}

// Looks every name up in the module at pszPath, holding a reference of its
// own meanwhile so that a concurrent unload cannot pull it away; the module
// is pinned when it has them all.
bool FindIn(const wchar_t* pszPath, const char* const* ppszNames, void** ppFound, size_t nCount) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(0, pszPath, &module)) return false;
    bool all = true;
    for (size_t i = 0; i < nCount && all; ++i) {
        ppFound[i] = reinterpret_cast<void*>(GetProcAddress(module, ppszNames[i]));
        all = ppFound[i] != nullptr;
    }
    if (all) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, pszPath, &pinned);
    }
    FreeLibrary(module);
    return all;
}

// Every loaded python3*.dll in load order, until one has every name.
bool FindInLoadedModules(const char* const* ppszNames, void** ppFound, size_t nCount) {
    const HANDLE process = GetCurrentProcess();
    HMODULE onStack[256];
    HMODULE* modules = onStack;
    DWORD capacity = sizeof(onStack) / sizeof(onStack[0]);
    DWORD needed = 0;
    // The list may grow between two calls; ask again until it fits.
    for (int attempt = 0;; ++attempt) {
        if (!K32EnumProcessModules(process, modules, capacity * sizeof(HMODULE), &needed) || attempt == 4) {
            needed = 0;
            break;
        }
        if (needed <= capacity * sizeof(HMODULE)) break;
        if (modules != onStack) delete[] modules;
        capacity = needed / sizeof(HMODULE) + 16;
        modules = new (std::nothrow) HMODULE[capacity];
        if (modules == nullptr) return false;
    }
    bool all = false;
    wchar_t path[MAX_PATH + 1];
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && !all; ++i) {
        const DWORD n = GetModuleFileNameW(modules[i], path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH || !IsPythonDll(path)) continue;
        all = FindIn(path, ppszNames, ppFound, nCount);
    }
    if (modules != onStack) delete[] modules;
    return all;
}

}  // namespace

bool FindPythonFunctions(const char* const* ppszNames, void** ppFunctions, size_t nCount) {
    void* found[kMaxFunctions];
    if (nCount == 0 || nCount > kMaxFunctions) return false;
    if (!FindIn(L"python3.dll", ppszNames, found, nCount) && !FindInLoadedModules(ppszNames, found, nCount))
        return false;
    for (size_t i = 0; i < nCount; ++i) ppFunctions[i] = found[i];
    return true;
}

}  // namespace os
}  // namespace kro
