// Files for bitmap dumps. The handle is the descriptor plus one.
// Only regular files: a FIFO or a device could block the host or take a
// dump without holding it. Opened without blocking (a FIFO without a reader
// would wait for one), checked on the open descriptor, then truncated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/quiet_signals.h"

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
    const int fd = OpenAboveStdio(pszPath, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = err;
        return nullptr;
    }
    KRO_TRACK(fault::Live::Files, +1, 0);
    return reinterpret_cast<KroHandle>(static_cast<intptr_t>(fd) + 1);
}

bool FileSizeAllowed(uint64_t nBytes) { return nBytes <= FileSizeLimit(); }

bool WriteFile(KroHandle hFile, const void* pData, uint32_t nSize) {
    const char* p = static_cast<const char*>(pData);
    // Past RLIMIT_FSIZE the write fails with EFBIG instead of ending the host.
    QuietSignals quiet;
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
    KRO_TRACK(fault::Live::Files, -1, 0);
}

bool RemoveFile(const char* pszPath) {
    struct stat st {};
    // A device or a FIFO the host named is never unlinked.
    if (pszPath == nullptr || lstat(pszPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(pszPath) == 0;
}

}  // namespace os
}  // namespace kro
