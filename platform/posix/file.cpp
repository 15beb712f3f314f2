// Files for bitmap dumps. A dump is written to a new file in the directory
// of the regular file the path ends at, and takes that file's name once
// complete: a dump that fails part-way, on a full disk say, leaves whatever
// the path named before untouched. Only regular files are replaced (a FIFO
// or a device could block the host or take a dump without holding it).
//
// The path is followed by the kernel, with its link protection: the file
// replaced is the one an open of the path reaches, and one the host may
// write. The new file has no name until it is whole where the file system
// allows (O_TMPFILE), else a name of its own made with O_EXCL and no access
// for group or others; either way it has its final mode before it has the
// target's name.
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
    int dir;     // the directory the target's name is in
    bool named;  // whether fd has a name (temp) yet
    mode_t mode;
    char name[NAME_MAX + 1];  // the target's name in dir
    char temp[NAME_MAX + 1];
};

PendingFile* Pending(KroHandle h) { return static_cast<PendingFile*>(h); }

int32_t g_nTempCount = 0;

bool Copy(char* pDest, const char* pSrc, size_t nLength, size_t nRoom) {
    if (nLength >= nRoom) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(pDest, pSrc, nLength);
    pDest[nLength] = '\0';
    return true;
}

// The file pszPath ends at, into pTarget, as a path whose last part is not a
// link: links followed, a missing last part kept (the dump creates it).
// False for anything but a regular file or a missing one, seen without
// opening it.
bool ResolveTarget(const char* pszPath, char* pTarget) {
    if (!Copy(pTarget, pszPath, std::strlen(pszPath), PATH_MAX)) return false;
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
            if (!Copy(pTarget, link, static_cast<size_t>(n), PATH_MAX)) return false;
            continue;
        }
        // Relative to the link's own directory.
        const char* slash = std::strrchr(pTarget, '/');
        const size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - pTarget) + 1;
        if (!Copy(pTarget + dir, link, static_cast<size_t>(n), PATH_MAX - dir)) return false;
    }
    errno = ELOOP;
    return false;
}

const char* OwnPath(int fd, char (&path)[32]) {
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return path;
}

enum class Reached { Refused, File, Nothing };

// What the kernel reaches when it opens pszPath for the dump, into
// pReached: a regular file the host may open as a plain creating open for
// writing would (its link protection and its protection of others' files in
// sticky directories applied), or nothing (a missing file or a link to one).
Reached Reach(const char* pszPath, struct stat* pReached) {
    int fd = OpenAboveStdio(pszPath, O_PATH);  // opens no device, waits for no FIFO
    if (fd < 0) return errno == ENOENT ? Reached::Nothing : Reached::Refused;
    errno = 0;
    const bool regular = fstat(fd, pReached) == 0 && S_ISREG(pReached->st_mode);
    if (!regular && errno == 0) errno = EINVAL;
    const int err = errno;
    close(fd);
    errno = err;
    if (!regular) return Reached::Refused;
    // The file is there, so O_CREAT creates nothing; it brings the checks a
    // creating open gets. O_NONBLOCK: a lease on the file refuses, not waits.
    fd = OpenAboveStdio(pszPath, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return Reached::Refused;
    struct stat opened {};
    const bool same =
        fstat(fd, &opened) == 0 && opened.st_dev == pReached->st_dev && opened.st_ino == pReached->st_ino;
    close(fd);
    if (same) return Reached::File;
    errno = EAGAIN;  // the path changed under us
    return Reached::Refused;
}

// 0666 less the umask, as a new file would get; 0600 where it cannot be read.
mode_t CreationMode() {
    FILE* status = std::fopen("/proc/self/status", "re");
    unsigned mask = 077;
    if (status != nullptr) {
        char line[128];
        while (std::fgets(line, sizeof(line), status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
        std::fclose(status);
    }
    return static_cast<mode_t>(0666 & ~mask);
}

// A file without a name in p->dir, which /proc can give one later; false
// where the file system has none such (or /proc is missing).
bool CreateUnnamed(PendingFile* p) {
    if (KRO_INJECT_FAULT(fault::Op::UnnamedFile)) {
        errno = EOPNOTSUPP;
        return false;
    }
    // No name: the umask (or the directory's default ACL) applies unseen.
    p->fd = OpenAtAboveStdio(p->dir, ".", O_TMPFILE | O_WRONLY, 0666);
    if (p->fd < 0) return false;
    char own[32];
    if (faccessat(AT_FDCWD, OwnPath(p->fd, own), F_OK, AT_EACCESS) == 0) return true;
    close(p->fd);
    p->fd = -1;
    errno = EOPNOTSUPP;
    return false;
}

// The next unused name for a new file beside the target, into p->temp.
bool NextTempName(PendingFile* p) {
    const int n = std::snprintf(p->temp, sizeof(p->temp), ".%.200s.kro-%d-%d", p->name,
                                static_cast<int>(getpid()), AtomicIncrement(&g_nTempCount));
    return n > 0 && n < static_cast<int>(sizeof(p->temp));
}

// A new, empty file beside the target, by name, for no one else.
bool CreateNamed(PendingFile* p) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!NextTempName(p)) return false;
        p->fd = OpenAtAboveStdio(p->dir, p->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
        if (p->fd >= 0) {
            p->named = true;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Gives the unnamed file a fresh name of its own beside the target.
bool NameUnnamed(PendingFile* p) {
    char own[32];
    OwnPath(p->fd, own);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!NextTempName(p)) return false;
        if (linkat(AT_FDCWD, own, p->dir, p->temp, AT_SYMLINK_FOLLOW) == 0) {
            p->named = true;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The directory and name the target is replaced in, checked to be the file
// the kernel reached (or, for a missing file, to be missing still).
bool Prepare(const char* pszPath, PendingFile* p) {
    char target[PATH_MAX];
    if (!ResolveTarget(pszPath, target)) return false;
    struct stat reached {};
    const Reached what = Reach(pszPath, &reached);
    if (what == Reached::Refused) return false;
    char* slash = std::strrchr(target, '/');
    const char* name = slash == nullptr ? target : slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EISDIR;
        return false;
    }
    if (!Copy(p->name, name, std::strlen(name), sizeof(p->name))) return false;
    if (slash == target) {
        p->dir = OpenAboveStdio("/", O_PATH | O_DIRECTORY);
    } else if (slash != nullptr) {
        *slash = '\0';
        p->dir = OpenAboveStdio(target, O_PATH | O_DIRECTORY);
    } else {
        p->dir = OpenAboveStdio(".", O_PATH | O_DIRECTORY);
    }
    if (p->dir < 0) return false;
    struct stat there {};
    const bool found = fstatat(p->dir, p->name, &there, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = what == Reached::File
                          ? found && S_ISREG(there.st_mode) && there.st_dev == reached.st_dev &&
                                there.st_ino == reached.st_ino
                          : !found && errno == ENOENT;
    if (!same) {
        errno = EAGAIN;  // the path changed under us
        return false;
    }
    if (CreateUnnamed(p)) {
        struct stat made {};
        if (fstat(p->fd, &made) != 0) return false;
        p->mode = what == Reached::File ? reached.st_mode & 07777 : made.st_mode & 07777;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    p->mode = what == Reached::File ? reached.st_mode & 07777 : CreationMode();
    return CreateNamed(p);
}

void Forget(PendingFile* p) {
    if (p->named) unlinkat(p->dir, p->temp, 0);
    close(p->dir);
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
    p->dir = -1;
    p->named = false;
    errno = 0;
    if (!Prepare(pszPath, p)) {
        const auto failed = Failed<KroHandle>(static_cast<uint32_t>(errno != 0 ? errno : EIO));
        if (p->fd >= 0) close(p->fd);
        if (p->named) unlinkat(p->dir, p->temp, 0);
        if (p->dir >= 0) close(p->dir);
        std::free(p);
        return failed;
    }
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
    // The final mode comes before any name another user could open it by.
    bool done = fchmod(p->fd, p->mode) == 0 && (p->named || NameUnnamed(p));
    int err = errno;
    // close reports a write the file system could not keep (NFS, quotas).
    if (close(p->fd) != 0 && done) {
        done = false;
        err = errno;
    }
    if (done && renameat(p->dir, p->temp, p->dir, p->name) == 0) {
        close(p->dir);
        std::free(p);
        KRO_TRACK(fault::Live::Files, -1, 0);
        return Status{};
    }
    const Status failed = Failure(static_cast<uint32_t>(done ? errno : err));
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
