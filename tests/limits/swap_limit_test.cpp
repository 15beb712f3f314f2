// More images than memory: swap_host.cpp run in a child that a 1 GiB memory
// cgroup without swap holds. Shared memory could go nowhere there, so the
// images must leave memory through the swap directory's disk pools; the
// child must not be killed and every byte must come back.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "cgroup.h"

namespace {

constexpr unsigned long long kLimit = 1ull << 30;

TEST(SwapLimitTest, ImagesBeyondMemoryLeaveItAndComeBack) {
    const kro_test::Cgroup cgroup = kro_test::MakeCgroup(kLimit, "kro-swap");
    if (cgroup.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here";
    const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [] {
        setenv("KRO_REGISTRY_FILE", "/nonexistent/kro-registry.reg", 1);
        execl(KRO_SWAP_HOST, KRO_SWAP_HOST, "64", static_cast<char*>(nullptr));
    });
    EXPECT_TRUE(end.joined) << "the child could not join " << cgroup.dir;
    EXPECT_TRUE(end.told) << "the child was not told to go on";
    ASSERT_NE(end.status, -1) << "no child";
    const int status = end.status;
    const rusage& usage = end.usage;
    const std::string peak = kro_test::ReadText(cgroup.dir + "/memory.max_usage_in_bytes");
    rmdir(cgroup.dir.c_str());
    std::cout << "cgroup " << cgroup.dir << ": peak resident " << usage.ru_maxrss / 1024
              << " MiB, cgroup peak " << peak.substr(0, peak.find('\n')) << " bytes\n";
    ASSERT_FALSE(WIFSIGNALED(status))
        << "the host was killed by signal " << WTERMSIG(status) << " (9: the kernel's out-of-memory killer)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check of the host failed (see above)";
}

}  // namespace
