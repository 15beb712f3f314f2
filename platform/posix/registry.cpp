// The registry, read from a file in the registry export format: the path in
// $KRO_REGISTRY_FILE (read once, platform/posix/environment.h), else /etc/KroBufferAllocator/registry.reg; a
// missing file means no keys. The file is parsed again only when it may have changed: while a watch on its
// path is in place, when the watch reports a change; otherwise when its identity, size or modification time
// differs. Values keep their Windows byte sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/atomics.h"
#include "platform/fork.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/environment.h"
#include "platform/posix/reg_parser.h"
#include "platform/posix/registry_watch.h"

#if defined(__SANITIZE_ADDRESS__)
#define KRO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRO_LEAK_CHECKED 1
#endif
#endif
#if defined(KRO_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace kro {
namespace os {
namespace {

constexpr const char* kDefaultPath = "/etc/KroBufferAllocator/registry.reg";
constexpr long kMaxFileBytes = 16L * 1024 * 1024;

struct Snapshot {
    bool valid = false;  // path has been read
    bool retry = false;  // the read failed: read again at the next check
    std::string path;
    // The file that was read; ino 0 when there was none (or not a regular file).
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    RegKeys keys;
};

struct Registry {
    Mutex mutex;
    Snapshot snapshot;
    PathWatch watch;
};

// For the fork hooks, which may run before it is made; set once, like the
// object itself never freed.
Registry* g_registry = nullptr;

// A child must neither find the lock held by a thread that does not exist
// there nor take its parent's events.
void PrepareFork() {
    if (Registry* r = LoadAcquire(&g_registry)) r->mutex.Lock();
}
void ParentAfterFork() {
    if (Registry* r = LoadAcquire(&g_registry)) r->mutex.Unlock();
}
void ChildAfterFork() {
    if (Registry* r = LoadAcquire(&g_registry)) {
        r->watch.ForgetAfterFork();
        r->mutex.Unlock();
    }
}

// Made on first use and never destroyed: nothing of the library runs when it
// is loaded or unloaded.
Registry& TheRegistry() {
    static Registry& registry = *[] {
        auto* r = new Registry;
#if defined(KRO_LEAK_CHECKED)
        // Kept beyond an unload on purpose, when no root of it is left.
        __lsan_ignore_object(r);
#endif
        StoreRelease(&g_registry, r);
        return r;
    }();
    return registry;
}

// Batch depth of this thread, and whether its batch has checked the file.
thread_local int t_batchDepth = 0;
thread_local bool t_batchChecked = false;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Reads the file at path. Only a regular file is read, as found on the open
// descriptor, so that a FIFO or device put in its place between a check and
// the open neither blocks nor is read. A read that fails for another reason
// than a missing file is marked to be tried again.
Snapshot Load(const char* path) {
    Snapshot fresh;
    fresh.valid = true;
    fresh.path = path;
    const Descriptor fd(OpenAboveStdio(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) {
        fresh.retry = errno != ENOENT && errno != ENOTDIR;
        return fresh;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        fresh.retry = true;
        return fresh;
    }
    if (!S_ISREG(st.st_mode)) return fresh;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.size = st.st_size;
    fresh.mtime = st.st_mtim;
    if (st.st_size > kMaxFileBytes) return fresh;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd.Get(), &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fresh.retry = true;
            return fresh;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ParseRegFile(bytes.data(), got, fresh.keys);
    return fresh;
}

// Without a watch: whether the path still names the file that was read.
bool StatusUnchanged(const char* path, const Snapshot& snap) {
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return snap.ino == 0;
    return snap.ino != 0 && snap.dev == st.st_dev && snap.ino == st.st_ino && snap.size == st.st_size &&
           snap.mtime.tv_sec == st.st_mtim.tv_sec && snap.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// bForkSafe: the fork hooks are in place, so that the watch may be used.
void Refresh(Registry& r, bool bForkSafe) {
    const char* env = Environment(Variable::RegistryFile);
    const char* path = env != nullptr ? env : kDefaultPath;
    Snapshot& snap = r.snapshot;
    if (snap.valid && !snap.retry && snap.path == path) {
        if (r.watch.Armed() ? r.watch.Unchanged() : StatusUnchanged(path, snap)) return;
    }
    // Should the read below not complete, the next check reads again.
    snap.retry = true;
    // The watch goes in before the read, so that a change made during or
    // after the read is reported at the next check.
    if (bForkSafe) r.watch.Arm(path);
    snap = Load(path);
}

}  // namespace

RegistryRead ReadRegistryValue(const wchar_t* pszKey, const wchar_t* pszValue, void* pBuffer,
                               uint32_t* pnSize) {
    try {
        const bool forkSafe = JoinFork(ForkRank::Registry, {PrepareFork, ParentAfterFork, ChildAfterFork});
        Registry& registry = TheRegistry();
        MutexGuard lock(registry.mutex);
        if (t_batchDepth == 0 || !t_batchChecked) {
            Refresh(registry, forkSafe);
            t_batchChecked = t_batchDepth > 0;
        }
        const RegKeys& keys = registry.snapshot.keys;
        if (keys.empty()) return RegistryRead::NoKey;  // the common case: no file at all
        const auto key = keys.find(FoldRegName(pszKey));
        if (key == keys.end()) return RegistryRead::NoKey;
        const auto value = key->second.find(FoldRegName(pszValue != nullptr ? pszValue : L""));
        if (value != key->second.end()) {
            const uint32_t needed = static_cast<uint32_t>(value->second.size());
            if (needed > *pnSize) {
                *pnSize = needed;  // as ERROR_MORE_DATA gives it
                return RegistryRead::Failed;
            }
            if (needed > 0) std::memcpy(pBuffer, value->second.data(), needed);
            *pnSize = needed;
            return RegistryRead::Ok;
        }
        return RegistryRead::Failed;
    } catch (...) {
        return RegistryRead::NoKey;
    }
}

RegistryBatch::RegistryBatch() {
    if (t_batchDepth++ == 0) t_batchChecked = false;
}

RegistryBatch::~RegistryBatch() { --t_batchDepth; }

}  // namespace os
}  // namespace kro
