// The policy: sections stay in shared memory while the memory-backed pools
// hold no more than the swap the process may use plus a quarter of its
// memory; past that, shared memory could leave memory nowhere, so new
// sections go to disk pools, whose pages the kernel can write back and drop.
// Disk pools are not used first although their page cache copies as fast
// or faster: every page written to them is written to the disk as well
// within half a minute, and past the system's dirty limits the host's fills
// would wait for the disk. Where no swap directory is usable every section
// stays in memory.
#include "platform/posix/section_backing.h"
#include "platform/posix/huge_pages.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/atomics.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/quiet_signals.h"

namespace kro {
namespace os {
namespace pool {
namespace {

#if defined(KRO_FAULT_INJECTION)
int g_nForced = static_cast<int>(Backing::Count);
#endif

// A directory new files can be made in, on a file system that is not memory.
bool Usable(const char* pszDir) {
    if (pszDir == nullptr || pszDir[0] == 0 || std::strlen(pszDir) >= PATH_MAX - 64) return false;
    struct statfs fs {};
    struct stat st {};
    if (statfs(pszDir, &fs) != 0 || stat(pszDir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return false;
    return access(pszDir, W_OK | X_OK) == 0;
}

struct Directory {
    char szPath[PATH_MAX];
    Directory() : szPath{} {
        // A directory the host names is the only one tried: it was chosen.
        const char* named = std::getenv("KRO_SWAP_DIR");
        const char* candidates[] = {named, std::getenv("XDG_CACHE_HOME"), "/var/tmp"};
        const size_t count = named != nullptr && named[0] != 0 ? 1 : 3;
        for (size_t i = 0; i < count; ++i) {
            if (!Usable(candidates[i])) continue;
            std::snprintf(szPath, sizeof(szPath), "%s", candidates[i]);
            return;
        }
    }
};

const Directory& TheDirectory() {
    static const Directory dir;
    return dir;
}

// Where O_TMPFILE is not offered: a fresh name, unlinked at once.
int OpenAndUnlink(const char* pszDir) {
    static uint32_t s_nSerial = 0;
    char path[PATH_MAX];
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::snprintf(path, sizeof(path), "%s/.kro-sections-%d-%u", pszDir, static_cast<int>(getpid()),
                      AtomicIncrement(&s_nSerial));
        const int fd = OpenAboveStdio(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            unlink(path);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int OpenDiskFile() {
    const char* dir = SwapDirectory();
    if (dir[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    const int fd = OpenAboveStdio(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    return OpenAndUnlink(dir);
}

}  // namespace

const char* SwapDirectory() { return TheDirectory().szPath; }

Backing ChooseBacking(uint64_t nMemoryBytes, uint64_t nSpan) {
#if defined(KRO_FAULT_INJECTION)
    const int forced = LoadRelaxed(&g_nForced);
    if (forced != static_cast<int>(Backing::Count)) return static_cast<Backing>(forced);
#endif
    if (SwapDirectory()[0] == 0) return Backing::Memory;
    const MemoryLimits limits = SystemMemory();
    const uint64_t quarter = limits.nMemory / 4;
    const uint64_t budget = limits.nSwap > UINT64_MAX - quarter ? UINT64_MAX : limits.nSwap + quarter;
    return nSpan <= budget && nMemoryBytes <= budget - nSpan ? Backing::Memory : Backing::Disk;
}

Result<int> OpenPoolFile(Backing backing, uint64_t nWanted, uint64_t nSpan, uint64_t nLimit,
                         uint64_t* pnSize) {
    const int fd = backing == Backing::Disk ? OpenDiskFile()
                   : backing == Backing::Huge
                       ? huge::OpenPool()  // huge pages
                       : AboveStdio(memfd_create("KroBufferAllocator sections", MFD_CLOEXEC));
    if (fd < 0) return Result<int>{-1, Failure(static_cast<uint32_t>(errno))};
    // Past the soft RLIMIT_FSIZE a pool of its size would hold a section or
    // two, and their descriptors would multiply: the pool is sized past it
    // (the pages of a file past the limit are reached through views, which
    // the limit does not govern, and writes there fail without a signal).
    bool sized = nWanted <= nLimit || SizePastLimit(fd, nWanted);
    uint64_t size = sized ? nWanted : nLimit;
    if (nWanted <= nLimit || !sized) {
        QuietSignals quiet;  // past RLIMIT_FSIZE: EFBIG, not SIGXFSZ
        sized = nSpan <= size && ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (nSpan > size) errno = EFBIG;
    }
    if (!sized) {
        const Result<int> failed{-1, Failure(static_cast<uint32_t>(errno))};
        close(fd);
        return failed;
    }
    *pnSize = size;
    return Succeeded(fd);
}

uint64_t DiskFree() {
    struct statvfs fs {};
    const char* dir = SwapDirectory();
    if (dir[0] == 0 || statvfs(dir, &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

#if defined(KRO_FAULT_INJECTION)
void ForceBacking(Backing backing) { StoreRelaxed(&g_nForced, static_cast<int>(backing)); }
#endif

}  // namespace pool
}  // namespace os
}  // namespace kro
