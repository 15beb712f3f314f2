// Windows registry fixture: HKEY_LOCAL_MACHINE of the test process is
// redirected with RegOverridePredefKey to a scratch key under
// HKEY_CURRENT_USER, and the model is written there through the registry
// API. Tests thus need no administrator rights and never touch the
// machine's own keys.
#include "KroPlatformTypes.h"  // <windows.h>, lean

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../registry_fixture.h"
#include "../trace_sink.h"

namespace kro_test {
namespace {

std::wstring g_scratch;  // below HKEY_CURRENT_USER, one per process
HKEY g_root = nullptr;   // the scratch key: HKEY_LOCAL_MACHINE for this process

void RemoveScratch() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (g_root != nullptr) RegCloseKey(g_root);
    g_root = nullptr;
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratch.c_str());
}

[[noreturn]] void Fatal(const char* what, LSTATUS rc) {
    std::fprintf(stderr, "registry fixture: %s failed with error %ld\n", what, static_cast<long>(rc));
    std::exit(1);
}

}  // namespace

void InitRegistry() {
    g_scratch = L"Software\\KroBufferAllocatorTests\\" + std::to_wstring(GetCurrentProcessId());
    // What a crashed run with the same process id may have left.
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratch.c_str());
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, g_scratch.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &g_root, nullptr);
    if (rc != ERROR_SUCCESS) Fatal("creating the scratch key", rc);
    rc = RegOverridePredefKey(HKEY_LOCAL_MACHINE, g_root);
    if (rc != ERROR_SUCCESS) Fatal("RegOverridePredefKey", rc);
    std::atexit(RemoveScratch);
}

void Registry::Apply() {
    // Subkeys and values of the scratch key go; the model is written anew.
    LSTATUS rc = RegDeleteTreeW(g_root, nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        ADD_FAILURE() << "clearing the scratch key: error " << rc;
    for (const auto& key : m_keys) {
        HKEY hKey = nullptr;
        rc = RegCreateKeyExW(g_root, key.first.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                             nullptr, &hKey, nullptr);
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "creating " << Narrow(key.first) << ": error " << rc;
            continue;
        }
        for (const auto& value : key.second) {
            const Value& v = value.second;
            rc = RegSetValueExW(hKey, value.first.c_str(), 0, v.type,
                                v.bytes.empty() ? nullptr : v.bytes.data(),
                                static_cast<DWORD>(v.bytes.size()));
            if (rc != ERROR_SUCCESS)
                ADD_FAILURE() << "setting " << Narrow(key.first) << "\\" << Narrow(value.first) << ": error "
                              << rc;
        }
        RegCloseKey(hKey);
    }
}

// A .reg text is read only by the POSIX registry; the tests that load one
// skip in this build before they get here.
void Registry::Load(const std::string& /*regText*/) {
    ADD_FAILURE() << "Registry::Load: .reg texts are read only by the POSIX build";
    m_keys.clear();
    Apply();
}

}  // namespace kro_test
