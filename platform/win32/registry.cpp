// The registry: RegOpenKeyExW under HKEY_LOCAL_MACHINE for KEY_QUERY_VALUE,
// RegQueryValueExW, RegCloseKey.
#include "platform/os.h"

namespace kro {
namespace os {

RegistryRead ReadRegistryValue(const wchar_t* pszKey, const wchar_t* pszValue, void* pBuffer,
                               uint32_t* pnSize) {
    HKEY hKey = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_QUERY_VALUE, &hKey);
    if (rc != ERROR_SUCCESS) return RegistryRead::NoKey;
    DWORD size = *pnSize;
    rc = RegQueryValueExW(hKey, pszValue, nullptr, nullptr, static_cast<BYTE*>(pBuffer), &size);
    RegCloseKey(hKey);
    // On ERROR_MORE_DATA the size is the one the value needs.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) *pnSize = size;
    return rc == ERROR_SUCCESS ? RegistryRead::Ok : RegistryRead::Failed;
}

// The real registry is consistent per read; a batch needs nothing here.
RegistryBatch::RegistryBatch() {}
RegistryBatch::~RegistryBatch() {}

}  // namespace os
}  // namespace kro
