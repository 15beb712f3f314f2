// Files for bitmap dumps. The handle is the descriptor plus one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "../fault.h"
#include "../os.h"

namespace kro {
namespace os {
namespace {

int Descriptor(KroHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }

}  // namespace

KroHandle CreateFileForWrite(const char* pszPath) {
    if (pszPath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::File)) {
        errno = EACCES;
        return nullptr;
    }
    const int fd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    KRO_TRACK(fault::Live::Files, +1);
    return reinterpret_cast<KroHandle>(static_cast<intptr_t>(fd) + 1);
}

bool WriteFile(KroHandle hFile, const void* pData, uint32_t nSize) {
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        const ssize_t n = write(Descriptor(hFile), p, nSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        nSize -= static_cast<uint32_t>(n);
    }
    return true;
}

void CloseFile(KroHandle hFile) {
    if (hFile == nullptr) return;
    close(Descriptor(hFile));
    KRO_TRACK(fault::Live::Files, -1);
}

bool RemoveFile(const char* pszPath) {
    struct stat st {};
    // A device or a FIFO the host named is never unlinked.
    if (pszPath == nullptr || lstat(pszPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(pszPath) == 0;
}

}  // namespace os
}  // namespace kro
