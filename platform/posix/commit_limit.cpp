#include "platform/posix/commit_limit.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "platform/atomics.h"
#include "platform/posix/descriptor.h"

namespace kro {
namespace os {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    const int fd = OpenAboveStdio(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// A limit file's value: a byte count, or kNone for "max", a missing file or
// anything unreadable.
uint64_t ReadLimit(const std::string& path) {
    const std::string text = ReadSmallFile(path);
    if (text.empty() || text[0] < '0' || text[0] > '9') return kNone;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (kNone - digit) / 10) return kNone;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t Add(uint64_t a, uint64_t b) { return a > kNone - b ? kNone : a + b; }

// The smallest value of a limit file in the cgroup at path and every
// ancestor: a parent's limit holds for its children too.
uint64_t SmallestUpwards(const std::string& mount, std::string path, const char* file) {
    uint64_t smallest = kNone;
    for (;;) {
        smallest = std::min(smallest, ReadLimit(mount + path + "/" + file));
        if (path.empty()) return smallest;
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The memory the process's cgroup lets it have and the swap it may use:
// v2 memory.max and memory.swap.max, v1 memory.limit_in_bytes (with the
// memory+swap limit where the kernel keeps one). nSwap is the system's swap,
// which bounds any swap allowance.
MemoryLimits CgroupLimits(uint64_t nSwap) {
    const std::string self = ReadSmallFile("/proc/self/cgroup");
    MemoryLimits limits{kNone, nSwap};
    size_t start = 0;
    while (start < self.size()) {
        size_t end = self.find('\n', start);
        if (end == std::string::npos) end = self.size();
        const std::string line = self.substr(start, end - start);
        start = end + 1;
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (controllers.empty()) {
            const std::string mount =
                Exists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
            const uint64_t memory = SmallestUpwards(mount, path, "memory.max");
            if (memory == kNone) continue;
            limits.nMemory = std::min(limits.nMemory, memory);
            limits.nSwap = std::min(limits.nSwap, SmallestUpwards(mount, path, "memory.swap.max"));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            const std::string mount = "/sys/fs/cgroup/memory";
            const uint64_t memory = SmallestUpwards(mount, path, "memory.limit_in_bytes");
            const uint64_t both = SmallestUpwards(mount, path, "memory.memsw.limit_in_bytes");
            limits.nMemory = std::min(limits.nMemory, memory);
            if (both != kNone) limits.nSwap = std::min(limits.nSwap, both > memory ? both - memory : 0);
        }
    }
    return limits;
}

MemoryLimits ReadSystemMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return CgroupLimits(0);
    const uint64_t swap = static_cast<uint64_t>(info.totalswap) * info.mem_unit;
    const uint64_t ram = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    MemoryLimits found = CgroupLimits(swap);
    found.nMemory = std::min(found.nMemory, ram);
    return found;
}

// Read at the first use, without a lock or a static's guard: threads that
// meet there each read, and the first copy published stays, so that a child
// forked while a thread reads never waits for that thread.
MemoryLimits* g_pLimits = nullptr;

}  // namespace

MemoryLimits SystemMemory() {
    if (const MemoryLimits* known = LoadAcquire(&g_pLimits)) return *known;
    const MemoryLimits found = ReadSystemMemory();
    auto* mine = new (std::nothrow) MemoryLimits(found);
    MemoryLimits* none = nullptr;
    if (mine != nullptr && !AtomicCompareExchange(&g_pLimits, &none, mine)) delete mine;
    return found;
}

uint64_t CommitLimit() {
    const MemoryLimits limits = SystemMemory();
    return Add(limits.nMemory, limits.nSwap);
}

}  // namespace os
}  // namespace kro
