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
// Small enough that 256 MiB of effect marks could never be had.
constexpr unsigned long long kSmallLimit = 128ull << 20;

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

// A new memory cgroup of nLimit bytes without swap: the directory and the
// file that takes a process id, or empty strings when none can be made.
struct Cgroup {
    std::string dir, procs;
};

Cgroup MakeCgroup(unsigned long long nLimit) {
    const std::string name = "/kro-limit-" + std::to_string(getpid());
    const std::string limit = std::to_string(nLimit);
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

struct ChildRun {
    bool ran = false;  // false: skipped, for the reason in skip
    std::string skip;
    int status = 0;
    long maxResidentKiB = 0;
    std::string where;
};

// Runs the large requests matching filter in a child held to nLimit bytes
// (a cgroup, or where none can be made an address-space limit, unless
// bCgroupOnly).
ChildRun RunLimited(unsigned long long nLimit, const char* filter, bool bCgroupOnly) {
    ChildRun run;
    const Cgroup cgroup = MakeCgroup(nLimit);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bCgroupOnly = true;
#endif
    if (cgroup.dir.empty() && bCgroupOnly) {
        run.skip = "no memory cgroup can be made here, and the run needs one (a sanitizer's shadow memory "
                   "or an address-space limit too small for the program)";
        return run;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        run.skip = "no pipe";
        return run;
    }
    const std::string filterArg = std::string("--gtest_filter=") + filter;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) _exit(120);
        if (cgroup.dir.empty()) {
            const rlimit limit{nLimit, nLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execl(KRO_LARGE_REQUESTS, KRO_LARGE_REQUESTS, "--gtest_brief=1", filterArg.c_str(),
              static_cast<char*>(nullptr));
        _exit(121);
    }
    close(ready[0]);
    // The child joins the cgroup before it runs anything of the library.
    const bool joined = cgroup.procs.empty() || WriteText(cgroup.procs, std::to_string(child));
    EXPECT_TRUE(joined) << "the child could not join " << cgroup.dir;
    EXPECT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    rusage usage{};
    EXPECT_EQ(wait4(child, &run.status, 0, &usage), child);
    if (!cgroup.dir.empty()) rmdir(cgroup.dir.c_str());
    run.ran = true;
    run.maxResidentKiB = usage.ru_maxrss;
    run.where = cgroup.dir.empty() ? "address-space limit" : "cgroup " + cgroup.dir;
    return run;
}

// The child's end: not killed, every request failed as it should.
void ExpectRefusedNotKilled(const ChildRun& run) {
    std::cout << run.where << ": peak resident " << run.maxResidentKiB / 1024 << " MiB\n";
    ASSERT_FALSE(WIFSIGNALED(run.status)) << "the child was killed by signal " << WTERMSIG(run.status)
                                          << " (9: the kernel's out-of-memory killer)";
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << "a request did not fail as it should (see above)";
}

TEST(MemoryLimitTest, LargeRequestsFailWithoutTouchingMemory) {
    const ChildRun run = RunLimited(kLimit, "LargeRequestTest.*", false);
    if (!run.ran) GTEST_SKIP() << run.skip;
    ExpectRefusedNotKilled(run);
    EXPECT_LT(run.maxResidentKiB, 512l * 1024) << "KiB resident: memory was touched that no request kept";
}

// Requests the host sizes that are small next to a machine but not next to
// a 128 MiB cgroup: refused there, not killed.
TEST(MemoryLimitTest, HostSizedRequestsBeyondASmallLimitFail) {
    const ChildRun run = RunLimited(kSmallLimit, "SmallLimitTest.*", true);
    if (!run.ran) GTEST_SKIP() << run.skip;
    ExpectRefusedNotKilled(run);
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
