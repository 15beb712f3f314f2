// Files for bitmap dumps. A dump goes to a new file beside the regular file
// the path ends at (symbolic links followed) and is renamed over it once
// complete: a dump that fails part-way, on a full disk say, leaves whatever
// the path named before untouched. The new file is made with O_EXCL, so it
// is never someone else's; the target must be a regular file or missing (a
// FIFO or a device could block the host or take a dump without holding it).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/quiet_signals.h"

namespace kro {
namespace os {
namespace {

struct PendingFile {
    int fd;
    char target[PATH_MAX];
    char temp[PATH_MAX];
};

PendingFile* Pending(KroHandle h) { return static_cast<PendingFile*>(h); }

int32_t g_nTempCount = 0;

bool Copy(char* pDest, const char* pSrc, size_t nLength) {
    if (nLength >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(pDest, pSrc, nLength);
    pDest[nLength] = '\0';
    return true;
}

// The file pszPath ends at, into pTarget: symbolic links followed, a missing
// last part kept (the dump creates it). False for anything but a regular
// file or a missing one.
bool ResolveTarget(const char* pszPath, char* pTarget) {
    if (!Copy(pTarget, pszPath, std::strlen(pszPath))) return false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(pTarget, &st) != 0) return errno == ENOENT;
        if (S_ISREG(st.st_mode)) return true;
        if (!S_ISLNK(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(pTarget, link, sizeof(link) - 1);
        if (n < 0) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            if (!Copy(pTarget, link, static_cast<size_t>(n))) return false;
            continue;
        }
        // Relative to the link's own directory.
        const char* slash = std::strrchr(pTarget, '/');
        const size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - pTarget) + 1;
        if (dir + static_cast<size_t>(n) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(pTarget + dir, link, static_cast<size_t>(n) + 1);
    }
    errno = ELOOP;
    return false;
}

// A new, empty regular file beside pTarget, named into pTemp; -1 on failure.
int CreateBeside(const char* pTarget, char* pTemp) {
    const char* slash = std::strrchr(pTarget, '/');
    const int dir = slash == nullptr ? 0 : static_cast<int>(slash - pTarget) + 1;
    const char* base = pTarget + dir;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = std::snprintf(pTemp, PATH_MAX, "%.*s.%.200s.kro-%d-%d", dir, pTarget, base,
                                    static_cast<int>(getpid()), AtomicIncrement(&g_nTempCount));
        if (n < 0 || n >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = OpenAboveStdio(pTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void Forget(PendingFile* p) {
    unlink(p->temp);
    std::free(p);
    KRO_TRACK(fault::Live::Files, -1, 0);
}

}  // namespace

Result<KroHandle> CreateFileForWrite(const char* pszPath) {
    if (pszPath == nullptr) return Failed<KroHandle>(EINVAL);
    if (KRO_INJECT_FAULT(fault::Op::File)) return Failed<KroHandle>(EACCES);
    auto* p = static_cast<PendingFile*>(std::malloc(sizeof(PendingFile)));
    if (p == nullptr) return Failed<KroHandle>(ENOMEM);
    p->fd = -1;
    if (ResolveTarget(pszPath, p->target)) p->fd = CreateBeside(p->target, p->temp);
    if (p->fd < 0) {
        const auto failed = Failed<KroHandle>(static_cast<uint32_t>(errno));
        std::free(p);
        return failed;
    }
    // The replacement keeps the permissions of the file it replaces.
    struct stat st {};
    if (stat(p->target, &st) == 0 && S_ISREG(st.st_mode)) fchmod(p->fd, st.st_mode & 07777);
    KRO_TRACK(fault::Live::Files, +1, 0);
    return Succeeded<KroHandle>(p);
}

bool FileSizeAllowed(uint64_t nBytes) { return nBytes <= FileSizeLimit(); }

Status WriteFile(KroHandle hFile, const void* pData, uint32_t nSize) {
    const char* p = static_cast<const char*>(pData);
    // Past RLIMIT_FSIZE the write fails with EFBIG instead of ending the host.
    QuietSignals quiet;
    while (nSize > 0) {
        const ssize_t n = write(Pending(hFile)->fd, p, nSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failure(n < 0 ? static_cast<uint32_t>(errno) : EIO);
        p += n;
        nSize -= static_cast<uint32_t>(n);
    }
    return Status{};
}

Status CommitFile(KroHandle hFile) {
    PendingFile* p = Pending(hFile);
    if (p == nullptr) return Failure(EINVAL);
    // close reports a write the file system could not keep (NFS, quotas).
    const bool closed = close(p->fd) == 0;
    if (closed && rename(p->temp, p->target) == 0) {
        std::free(p);
        KRO_TRACK(fault::Live::Files, -1, 0);
        return Status{};
    }
    const Status failed = Failure(static_cast<uint32_t>(errno));
    Forget(p);
    return failed;
}

void DiscardFile(KroHandle hFile) {
    PendingFile* p = Pending(hFile);
    if (p == nullptr) return;
    close(p->fd);
    Forget(p);
}

}  // namespace os
}  // namespace kro
