// Files for bitmap dumps: CreateFileA and WriteFile.
#include "platform/fault.h"
#include "platform/os.h"

namespace kro {
namespace os {

KroHandle CreateFileForWrite(const char* pszPath) {
    if (pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::File)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // No sharing; an existing file is replaced.
    HANDLE h = CreateFileA(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    KRO_TRACK(fault::Live::Files, +1, 0);
    return h;
}

// Windows has no per-process file-size limit.
bool FileSizeAllowed(uint64_t /*nBytes*/) { return true; }

bool WriteFile(KroHandle hFile, const void* pData, uint32_t nSize) {
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        DWORD written = 0;
        if (!::WriteFile(hFile, p, nSize, &written, nullptr) || written == 0) return false;
        p += written;
        nSize -= written;
    }
    return true;
}

void CloseFile(KroHandle hFile) {
    if (hFile == nullptr) return;
    CloseHandle(hFile);
    KRO_TRACK(fault::Live::Files, -1, 0);
}

bool RemoveFile(const char* pszPath) {
    if (pszPath == nullptr) return false;
    const DWORD attributes = GetFileAttributesA(pszPath);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    return DeleteFileA(pszPath) != 0;
}

}  // namespace os
}  // namespace kro
