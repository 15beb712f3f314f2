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
#include <new>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_limit.h"
#include "platform/posix/huge_pages.h"
#include "platform/posix/page_size.h"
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
    explicit constexpr Directory(std::nullptr_t) : szPath{} {}  // none: sections stay in memory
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

// Chosen at the first use, without a lock or a static's guard: threads that
// meet there each choose, and the first choice published stays, so that a
// child forked while a thread chooses never waits for that thread.
const Directory* g_pDirectory = nullptr;
const Directory kNoDirectory{nullptr};

const Directory& TheDirectory() {
    if (const Directory* known = LoadAcquire(&g_pDirectory)) return *known;
    auto* mine = new (std::nothrow) Directory();
    if (mine == nullptr) return kNoDirectory;
    const Directory* none = nullptr;
    if (AtomicCompareExchange(&g_pDirectory, &none, static_cast<const Directory*>(mine))) return *mine;
    delete mine;
    return *none;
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

// Refused (EPERM from a seccomp filter or a security module) or not offered
// (EOPNOTSUPP, EISDIR, EINVAL), O_TMPFILE gives way to a named file, which
// answers for itself.
int OpenDiskFile() {
    const char* dir = SwapDirectory();
    if (dir[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    const int fd = KRO_INJECT_FAULT(fault::Op::TempFile)
                       ? (errno = EPERM, -1)
                       : OpenAboveStdio(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
    return fd >= 0 ? fd : OpenAndUnlink(dir);
}

int OpenMemoryFile() {
    if (KRO_INJECT_FAULT(fault::Op::SharedMemory)) {
        errno = EPERM;
        return -1;
    }
    return AboveStdio(memfd_create("KroBufferAllocator sections", MFD_CLOEXEC));
}

}  // namespace

const char* SwapDirectory() { return TheDirectory().szPath; }

Backing ChooseBacking(uint64_t nMemoryBytes, uint64_t nSpan) {
#if defined(KRO_FAULT_INJECTION)
    const int forced = LoadRelaxed(&g_nForced);
    if (forced != static_cast<int>(Backing::Count)) return static_cast<Backing>(forced);
#endif
    if (SwapDirectory()[0] == 0) return Backing::Memory;
    if (!CommitFitsAsRead(nSpan)) return Backing::Disk;  // what the process may commit cannot hold it
    const MemoryLimits limits = SystemMemory();
    const uint64_t quarter = limits.nMemory / 4;
    const uint64_t budget = limits.nSwap > UINT64_MAX - quarter ? UINT64_MAX : limits.nSwap + quarter;
    return nSpan <= budget && nMemoryBytes <= budget - nSpan ? Backing::Memory : Backing::Disk;
}

Result<int> OpenPoolFile(Backing* pBacking, uint64_t nWanted, uint64_t nSpan, uint64_t nLimit,
                         uint64_t* pnSize) {
    int fd = *pBacking == Backing::Disk   ? OpenDiskFile()
             : *pBacking == Backing::Huge ? huge::OpenPool()
                                          : OpenMemoryFile();
    if (fd < 0 && *pBacking == Backing::Memory && SwapDirectory()[0] != 0) {
        const int refused = errno;
        fd = OpenDiskFile();
        if (fd >= 0)
            *pBacking = Backing::Disk;
        else
            errno = refused;  // what keeps the section out of memory
    }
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

namespace {
// 0 until read; threads that meet at the first use each read it.
uint64_t g_nLargestFolio = 0;
}  // namespace

uint64_t LargestFolio() {
    const uint64_t known = LoadRelaxed(&g_nLargestFolio);
    if (known != 0) return known;
    const uint64_t found = [] {
        uint64_t bytes = 0;
        const int fd = OpenAboveStdio("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY);
        if (fd >= 0) {
            char text[32] = {};
            if (read(fd, text, sizeof(text) - 1) > 0) bytes = std::strtoull(text, nullptr, 10);
            close(fd);
        }
        // Not a power of two of at least a page: the common size.
        const uint64_t page = PageBytes();
        return bytes >= page && (bytes & (bytes - 1)) == 0 ? bytes : uint64_t{2} << 20;
    }();
    StoreRelaxed(&g_nLargestFolio, found);
    return found;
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
