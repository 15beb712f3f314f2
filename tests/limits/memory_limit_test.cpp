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

TEST(MemoryLimitTest, LargeRequestsFailWithoutTouchingMemory) {
    const Cgroup cgroup = kro_test::MakeCgroup(kLimit, "kro-limit");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (cgroup.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here, and a sanitizer's "
                                            "shadow memory rules out an address-space limit";
#endif
    const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [&] {
        if (cgroup.dir.empty()) {
            const rlimit limit{kLimit, kLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execl(KRO_LARGE_REQUESTS, KRO_LARGE_REQUESTS, "--gtest_brief=1", static_cast<char*>(nullptr));
    });
    // The child joins the cgroup before it runs anything of the library.
    EXPECT_TRUE(end.joined) << "the child could not join " << cgroup.dir;
    EXPECT_TRUE(end.told) << "the child was not told to go on";
    ASSERT_NE(end.status, -1) << "no child";
    const int status = end.status;
    const rusage& usage = end.usage;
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
