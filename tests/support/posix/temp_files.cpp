#include "temp_files.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kro_test {
namespace {

const char* const kStems[] = {"kro-debug-", "kro-registry-", "kro-dumps-"};

pid_t g_owner = 0;
std::vector<std::string>* g_files = nullptr;  // never destroyed: read at exit

void RemoveOwnFiles() {
    // atexit handlers run in a child that calls exit as well.
    if (getpid() != g_owner || g_files == nullptr) return;
    for (const std::string& path : *g_files) std::remove(path.c_str());
}

// The process id after one of the stems, or 0 when the name has none.
pid_t OwnerOf(const std::string& name) {
    for (const char* stem : kStems) {
        const size_t n = std::strlen(stem);
        if (name.compare(0, n, stem) != 0) continue;
        size_t at = n;
        pid_t pid = 0;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000)
            pid = pid * 10 + (name[at++] - '0');
        return at > n && at < name.size() && name[at] == '-' ? pid : 0;
    }
    return 0;
}

}  // namespace

std::string CreateOwnTempFile(const char* stem) {
    static std::once_flag once;
    std::call_once(once, [] {
        g_owner = getpid();
        g_files = new std::vector<std::string>();
        std::atexit(RemoveOwnFiles);
    });
    std::string path = "/tmp/kro-" + std::string(stem) + "-" + std::to_string(getpid()) + "-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd >= 0) close(fd);
    g_files->push_back(path);
    return path;
}

void RemoveFilesOfEndedRuns() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = OwnerOf(it->path().filename().string());
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        // A process id of another pid namespace sharing this directory looks
        // dead from here; no test process lives for an hour.
        const auto written = fs::last_write_time(it->path(), ec);
        if (ec || fs::file_time_type::clock::now() - written < std::chrono::hours(1)) {
            ec.clear();
            continue;
        }
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace kro_test
