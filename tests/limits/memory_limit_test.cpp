// Runs the large requests (large_requests.cpp) in a child process that a
// memory cgroup holds to 3 GiB: a request that touched what it cannot have
// gets the child killed by the kernel, and one that merely reserved it shows
// in the child's peak resident size. Where no cgroup can be made, the child
// runs under an address-space limit instead, which shows the statuses but
// not the checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os.h"

namespace {

constexpr unsigned long long kLimit = 3ull << 30;

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's cgroup path in the hierarchy whose controllers field is
// `controllers` ("" for the unified one).
std::string OwnCgroup(const std::string& controllers) {
    std::istringstream lines(ReadText("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string names = "," + line.substr(a + 1, b - a - 1) + ",";
        if (controllers.empty() ? b == a + 1 : names.find("," + controllers + ",") != std::string::npos)
            return line.substr(b + 1) == "/" ? "" : line.substr(b + 1);
    }
    return "-";
}

// A new memory cgroup of kLimit bytes without swap: the directory and the
// file that takes a process id, or empty strings when none can be made.
struct Cgroup {
    std::string dir, procs;
};

Cgroup MakeCgroup() {
    const std::string name = "/kro-limit-" + std::to_string(getpid());
    const std::string limit = std::to_string(kLimit);
    // v1: a child of this process's memory cgroup.
    const std::string v1 = OwnCgroup("memory");
    if (v1 != "-") {
        const std::string dir = "/sys/fs/cgroup/memory" + v1 + name;
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (WriteText(dir + "/memory.limit_in_bytes", limit)) {
                WriteText(dir + "/memory.memsw.limit_in_bytes", limit);  // where swap is accounted
                return {dir, dir + "/cgroup.procs"};
            }
            rmdir(dir.c_str());
        }
    }
    // v2: beside this process's cgroup, where the parent hands out memory.
    const std::string v2 = OwnCgroup("");
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (v2 == "-" || access((std::string(mount) + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
        const std::string parent = std::string(mount) + v2.substr(0, v2.rfind('/'));
        if (ReadText(parent + "/cgroup.subtree_control").find("memory") == std::string::npos) continue;
        const std::string dir = parent + name;
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        if (WriteText(dir + "/memory.max", limit)) {
            WriteText(dir + "/memory.swap.max", "0");
            return {dir, dir + "/cgroup.procs"};
        }
        rmdir(dir.c_str());
    }
    return {};
}

TEST(MemoryLimitTest, LargeRequestsFailWithoutTouchingMemory) {
    const Cgroup cgroup = MakeCgroup();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (cgroup.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here, and a sanitizer's "
                                            "shadow memory rules out an address-space limit";
#endif
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) _exit(120);
        if (cgroup.dir.empty()) {
            const rlimit limit{kLimit, kLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execl(KRO_LARGE_REQUESTS, KRO_LARGE_REQUESTS, "--gtest_brief=1", static_cast<char*>(nullptr));
        _exit(121);
    }
    close(ready[0]);
    // The child joins the cgroup before it runs anything of the library.
    const bool joined = cgroup.procs.empty() || WriteText(cgroup.procs, std::to_string(child));
    EXPECT_TRUE(joined) << "the child could not join " << cgroup.dir;
    EXPECT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    if (!cgroup.dir.empty()) rmdir(cgroup.dir.c_str());

    std::cout << (cgroup.dir.empty() ? "address-space limit" : "cgroup " + cgroup.dir) << ": peak resident "
              << usage.ru_maxrss / 1024 << " MiB\n";
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child was killed by signal " << WTERMSIG(status)
                                      << " (9: the kernel's out-of-memory killer)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a large request did not fail as it should (see above)";
    EXPECT_LT(usage.ru_maxrss, 512l * 1024) << "KiB resident: memory was touched that no request kept";
}

// Started by hand, without the limit, it says why and runs nothing.
TEST(MemoryLimitTest, LargeRequestsRefuseToRunUnheld) {
    if (kro::os::HeapLimit() <= kLimit) GTEST_SKIP() << "this machine is itself within the limit";
    FILE* child = popen(KRO_LARGE_REQUESTS " --gtest_brief=1 2>&1", "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, n);
    const int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(output.find("large_requests: refusing to run"), std::string::npos) << output;
    EXPECT_EQ(output.find("[ RUN"), std::string::npos) << output;
}

}  // namespace
