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

namespace {

using kro_test::Cgroup;
using kro_test::WriteText;

constexpr unsigned long long kLimit = 3ull << 30;

TEST(MemoryLimitTest, LargeRequestsFailWithoutTouchingMemory) {
    const Cgroup cgroup = kro_test::MakeCgroup(kLimit, "kro-limit");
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

}  // namespace
