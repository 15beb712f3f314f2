// The registry, read from a file in the registry export format: the path in
// $KRO_REGISTRY_FILE, else /etc/KroBufferAllocator/registry.reg; a missing
// file means no keys. The file is parsed again only when its identity, size
// or modification time changes. Values keep their Windows byte sizes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "../os.h"
#include "reg_parser.h"

namespace kro {
namespace os {
namespace {

constexpr const char* kDefaultPath = "/etc/KroBufferAllocator/registry.reg";
constexpr long kMaxFileBytes = 16L * 1024 * 1024;

struct Snapshot {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    RegKeys keys;
};

struct Registry {
    std::mutex mutex;
    Snapshot snapshot;
};

// Made on first use and never destroyed: nothing of the library runs when it
// is loaded or unloaded.
Registry& TheRegistry() {
    static Registry& registry = *new Registry;
    return registry;
}

// Batch depth of this thread, and whether its batch has checked the file.
thread_local int t_batchDepth = 0;
thread_local bool t_batchChecked = false;

void Refresh(Snapshot& snap) {
    const char* env = std::getenv("KRO_REGISTRY_FILE");
    const char* path = (env != nullptr && *env != 0) ? env : kDefaultPath;
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (snap.valid && snap.ino == 0 && snap.path == path) return;  // still no file
        snap = Snapshot{};
        snap.valid = true;
        snap.path = path;
        return;
    }
    if (snap.valid && snap.path == path && snap.dev == st.st_dev && snap.ino == st.st_ino &&
        snap.size == st.st_size && snap.mtime.tv_sec == st.st_mtim.tv_sec &&
        snap.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    Snapshot fresh;
    fresh.valid = true;
    fresh.path = path;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.size = st.st_size;
    fresh.mtime = st.st_mtim;
    if (st.st_size <= kMaxFileBytes) {
        if (FILE* f = std::fopen(path, "rb")) {
            std::string bytes(static_cast<size_t>(st.st_size), '\0');
            const size_t got = std::fread(&bytes[0], 1, bytes.size(), f);
            std::fclose(f);
            bytes.resize(got);
            ParseRegFile(bytes.data(), bytes.size(), fresh.keys);
        }
    }
    snap = std::move(fresh);
}

}  // namespace

RegistryRead ReadRegistryValue(const wchar_t* pszKey, const wchar_t* pszValue, void* pBuffer,
                               uint32_t* pnSize) {
    try {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (t_batchDepth == 0 || !t_batchChecked) {
            Refresh(registry.snapshot);
            t_batchChecked = t_batchDepth > 0;
        }
        const RegKeys& keys = registry.snapshot.keys;
        if (keys.empty()) {  // the common case: no file at all
            errno = ENOENT;
            return RegistryRead::NoKey;
        }
        const auto key = keys.find(FoldRegName(pszKey));
        if (key == keys.end()) {
            errno = ENOENT;
            return RegistryRead::NoKey;
        }
        const auto value = key->second.find(FoldRegName(pszValue != nullptr ? pszValue : L""));
        if (value != key->second.end()) {
            const uint32_t needed = static_cast<uint32_t>(value->second.size());
            if (needed > *pnSize) {
                *pnSize = needed;
                errno = EOVERFLOW;  // ERROR_MORE_DATA
                return RegistryRead::Failed;
            }
            if (needed > 0) std::memcpy(pBuffer, value->second.data(), needed);
            *pnSize = needed;
            return RegistryRead::Ok;
        }
        errno = ENOENT;
        return RegistryRead::Failed;
    } catch (...) {
        errno = ENOMEM;
        return RegistryRead::NoKey;
    }
}

RegistryBatch::RegistryBatch() {
    if (t_batchDepth++ == 0) t_batchChecked = false;
}

RegistryBatch::~RegistryBatch() { --t_batchDepth; }

}  // namespace os
}  // namespace kro
