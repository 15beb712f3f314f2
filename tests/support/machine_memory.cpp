/*
 * Works out how much memory the process could still get and turns that into a reason to skip, or
 * an empty string. On POSIX, system-wide memory plus swap is capped by the tightest memory cgroup
 * on the path to the root, and requests for sections are also held against free disk space. Each
 * figure is read afresh on every call, so the answer holds only for that moment.
 */
#include "machine_memory.h"

#include <algorithm>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/statvfs.h>

#include <fstream>

#include "platform/posix/section_backing.h"
#endif

namespace kro_test {
namespace {

// Kept free for everything else the request needs: its tables, the test's
// own memory, what other processes take meanwhile.
constexpr uint64_t kSpare = 512ull << 20;

#if !defined(_WIN32)
// A value in bytes of /proc/meminfo ("Name:   123 kB"), 0 where missing.
uint64_t MemInfo(const std::string& name) {
    std::ifstream in("/proc/meminfo");
    for (std::string key; in >> key;) {
        uint64_t kib = 0;
        in >> kib;
        if (key == name + ":") return kib << 10;
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

uint64_t ReadNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t value = UINT64_MAX;
    // UINT64_MAX stands for no limit here, so a failed read never lowers the headroom.
    if (!(in >> value)) return UINT64_MAX;  // "max", or no such file
    return value;
}

// What the memory cgroup of this process and its ancestors leave it: the
// smallest limit less usage on the way up (v1 and v2).
uint64_t CgroupHeadroom() {
    uint64_t headroom = UINT64_MAX;
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // Commas at both ends let ",memory," match a whole name only: "cpu,memory" becomes
        // ",cpu,memory,". The v2 line has an empty controller list and becomes ",,".
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        std::string path = line.substr(b + 1);
        std::string mount, limit, usage;
        if (controllers == ",,") {
            mount = "/sys/fs/cgroup";
            limit = "memory.max";
            usage = "memory.current";
            if (!std::ifstream(mount + "/cgroup.controllers")) mount = "/sys/fs/cgroup/unified";
        } else if (controllers.find(",memory,") != std::string::npos) {
            mount = "/sys/fs/cgroup/memory";
            limit = "memory.limit_in_bytes";
            usage = "memory.usage_in_bytes";
        } else {
            continue;
        }
        // Walks up to the mount itself, since an ancestor's limit binds too: "/a/b" is read first,
        // then "/a", then the empty path, which ends the loop.
        for (;;) {
            const std::string dir = mount + (path == "/" ? "" : path);
            const uint64_t max = ReadNumber(dir + "/" + limit);
            const uint64_t used = ReadNumber(dir + "/" + usage);
            if (max != UINT64_MAX && used != UINT64_MAX)
                headroom = std::min(headroom, max > used ? max - used : 0);
            if (path.empty() || path == "/") break;
            path.erase(path.rfind('/'));
        }
    }
    return headroom;
}
#endif

}  // namespace

// Where the system's figures can't be read this gives 0, and BeyondThisMachine then returns a
// reason for any size.
uint64_t BackableBytes() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return 0;
    return status.ullAvailPageFile;
#else
    return std::min(MemInfo("MemAvailable") + MemInfo("SwapFree"), CgroupHeadroom());
#endif
}

std::string BeyondThisMachine(uint64_t nBytes, Backed backed) {
    std::ostringstream why;
    const uint64_t backable = BackableBytes();
    // The first test keeps the unsigned subtraction from wrapping. With 4096 MiB backable, 3584
    // MiB leaves exactly the spare 512 and passes, while one byte more gives a reason.
    if (nBytes > backable || backable - nBytes < kSpare) {
        why << nBytes << " bytes were refused, and this machine can back only " << backable
            << " bytes now (less " << (kSpare >> 20) << " MiB kept spare)";
        return why.str();
    }
#if !defined(_WIN32)
    const char* directory = kro::os::pool::SwapDirectory();
    struct statvfs disk {};
    if (backed == Backed::InSections && directory[0] != 0 && statvfs(directory, &disk) == 0) {
        const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
        if (nBytes > free || free - nBytes < kSpare) {
            why << nBytes << " bytes of sections were refused, and the disk of " << directory << " has only "
                << free << " bytes free (less " << (kSpare >> 20) << " MiB kept spare)";
            return why.str();
        }
    }
#else
    (void)backed;
#endif
    return std::string();
}

}  // namespace kro_test
