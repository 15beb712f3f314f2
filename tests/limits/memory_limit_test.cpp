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

#include "cgroup.h"
#include "platform/os.h"

namespace {

using kro_test::Cgroup;

constexpr unsigned long long kLimit = 3ull << 30;
// Small enough that 256 MiB of effect marks could never be had.
constexpr unsigned long long kSmallLimit = 128ull << 20;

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
    const Cgroup cgroup = kro_test::MakeCgroup(nLimit, "kro-limit");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bCgroupOnly = true;
#endif
    if (cgroup.dir.empty() && bCgroupOnly) {
        run.skip =
            "no memory cgroup can be made here, and the run needs one (a sanitizer's shadow memory "
            "or an address-space limit too small for the program)";
        return run;
    }
    const std::string filterArg = std::string("--gtest_filter=") + filter;
    const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [&] {
        if (cgroup.dir.empty()) {
            const rlimit limit{nLimit, nLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execl(KRO_LARGE_REQUESTS, KRO_LARGE_REQUESTS, "--gtest_brief=1", filterArg.c_str(),
              static_cast<char*>(nullptr));
    });
    if (!cgroup.dir.empty()) rmdir(cgroup.dir.c_str());
    // The child joins the cgroup before it runs anything of the library.
    if (!kro_test::ChildRan(cgroup, end)) {
        run.skip = "no child";
        return run;
    }
    run.ran = true;
    run.status = end.status;
    run.maxResidentKiB = end.usage.ru_maxrss;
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
