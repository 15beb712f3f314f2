// More images than memory: swap_host.cpp run in a child that a 1 GiB memory
// cgroup without swap holds. Shared memory could go nowhere there, so the
// images must leave memory through the swap directory's disk pools; the
// child must not be killed and every byte must come back.
#include <gtest/gtest.h>

#include <sys/resource.h>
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
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) _exit(120);
        setenv("KRO_REGISTRY_FILE", "/nonexistent/kro-registry.reg", 1);
        execl(KRO_SWAP_HOST, KRO_SWAP_HOST, "64", static_cast<char*>(nullptr));
        _exit(121);
    }
    close(ready[0]);
    const bool joined = kro_test::WriteText(cgroup.procs, std::to_string(child));
    EXPECT_TRUE(joined) << "the child could not join " << cgroup.dir;
    EXPECT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    const std::string peak = kro_test::ReadText(cgroup.dir + "/memory.max_usage_in_bytes");
    rmdir(cgroup.dir.c_str());
    std::cout << "cgroup " << cgroup.dir << ": peak resident " << usage.ru_maxrss / 1024
              << " MiB, cgroup peak " << peak.substr(0, peak.find('\n')) << " bytes\n";
    ASSERT_FALSE(WIFSIGNALED(status)) << "the host was killed by signal " << WTERMSIG(status)
                                      << " (9: the kernel's out-of-memory killer)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check of the host failed (see above)";
}

}  // namespace
