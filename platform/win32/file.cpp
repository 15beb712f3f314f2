// Files for bitmap dumps: a new file beside the file the path ends at
// (links followed), renamed over it with MoveFileExW once complete, so that
// a dump that fails part-way leaves whatever the path named untouched.
#include <cstdio>
#include <cstdlib>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/os.h"

namespace kro {
namespace os {
namespace {

constexpr DWORD kPathChars = 32768;  // the longest path Windows takes

struct PendingFile {
    HANDLE h;
    wchar_t target[kPathChars];
    wchar_t temp[kPathChars];
};

PendingFile* Pending(KroHandle h) { return static_cast<PendingFile*>(h); }

int32_t g_nTempCount = 0;

// The file pszPath ends at, into pTarget; a missing file is the path itself
// (the dump creates it). False for anything but a file on a disk.
bool ResolveTarget(const char* pszPath, wchar_t* pTarget) {
    // The narrow path in the system's code page, as CreateFileA reads it.
    if (MultiByteToWideChar(CP_ACP, 0, pszPath, -1, pTarget, static_cast<int>(kPathChars)) == 0) return false;
    HANDLE existing = CreateFileW(pTarget, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(existing) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(existing, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const DWORD n =
        regular ? GetFinalPathNameByHandleW(existing, pTarget, kPathChars, FILE_NAME_NORMALIZED) : 0;
    CloseHandle(existing);
    if (!regular) SetLastError(ERROR_ACCESS_DENIED);
    return n != 0 && n < kPathChars;
}

HANDLE CreateBeside(const wchar_t* pTarget, wchar_t* pTemp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = _snwprintf(pTemp, kPathChars, L"%ls.kro-%lu-%d.tmp", pTarget, GetCurrentProcessId(),
                                 static_cast<int>(AtomicIncrement(&g_nTempCount)));
        if (n < 0 || static_cast<DWORD>(n) >= kPathChars) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        // No sharing; CREATE_NEW never opens a file that exists.
        HANDLE h = CreateFileW(pTemp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

void Forget(PendingFile* p) {
    DeleteFileW(p->temp);
    std::free(p);
    KRO_TRACK(fault::Live::Files, -1, 0);
}

}  // namespace

Result<KroHandle> CreateFileForWrite(const char* pszPath) {
    if (pszPath == nullptr) return Failed<KroHandle>(ERROR_INVALID_PARAMETER);
    if (KRO_INJECT_FAULT(fault::Op::File)) return Failed<KroHandle>(ERROR_ACCESS_DENIED);
    auto* p = static_cast<PendingFile*>(std::malloc(sizeof(PendingFile)));
    if (p == nullptr) return Failed<KroHandle>(ERROR_NOT_ENOUGH_MEMORY);
    p->h = ResolveTarget(pszPath, p->target) ? CreateBeside(p->target, p->temp) : INVALID_HANDLE_VALUE;
    if (p->h == INVALID_HANDLE_VALUE) {
        const auto failed = Failed<KroHandle>(GetLastError());
        std::free(p);
        return failed;
    }
    KRO_TRACK(fault::Live::Files, +1, 0);
    return Succeeded<KroHandle>(p);
}

// Windows has no per-process file-size limit.
bool FileSizeAllowed(uint64_t /*nBytes*/) { return true; }

Status WriteFile(KroHandle hFile, const void* pData, uint32_t nSize) {
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        DWORD written = 0;
        if (!::WriteFile(Pending(hFile)->h, p, nSize, &written, nullptr)) return Failure(GetLastError());
        if (written == 0) return Failure(ERROR_WRITE_FAULT);
        p += written;
        nSize -= written;
    }
    return Status{};
}

Status CommitFile(KroHandle hFile) {
    PendingFile* p = Pending(hFile);
    if (p == nullptr) return Failure(ERROR_INVALID_HANDLE);
    const bool closed = CloseHandle(p->h) != 0;
    if (closed && MoveFileExW(p->temp, p->target, MOVEFILE_REPLACE_EXISTING) != 0) {
        std::free(p);
        KRO_TRACK(fault::Live::Files, -1, 0);
        return Status{};
    }
    const Status failed = Failure(GetLastError());
    Forget(p);
    return failed;
}

void DiscardFile(KroHandle hFile) {
    PendingFile* p = Pending(hFile);
    if (p == nullptr) return;
    CloseHandle(p->h);
    Forget(p);
}

}  // namespace os
}  // namespace kro
