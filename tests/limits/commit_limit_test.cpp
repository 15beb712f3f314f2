// The total the library commits, held to what the process may still use:
// commit_host.cpp in a child that a 1 GiB memory cgroup without swap holds,
// filling buffers of one kind until one is refused. A yes the group cannot
// keep ends the child in the kernel's out-of-memory killer instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "cgroup.h"

namespace {

constexpr unsigned long long kLimit = 1ull << 30;
constexpr unsigned long long kImage = 4000ull * 3000 * 4;
constexpr unsigned long long kHostOwnMiB = 600;

struct Case {
    const char* kind;
    unsigned long long ownMiB;  // the host's own, touched before any create
};

struct HostRun {
    bool ran = false;
    std::string skip;
    int status = 0;
    int reached = -1;  // -1: never refused
    int held = 0;      // the buffers filled when it ended
};

HostRun RunHost(const Case& c, const std::string& registry) {
    HostRun run;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    run.skip = "a sanitizer's shadow memory does not fit a 1 GiB group";
    return run;
#endif
    const kro_test::Cgroup cgroup = kro_test::MakeCgroup(kLimit, "kro-commit");
    if (cgroup.dir.empty()) {
        run.skip = "no memory cgroup can be made here";
        return run;
    }
    char out[] = "/tmp/kro-commit-host-XXXXXX";
    const int outFd = mkstemp(out);
    const std::string own = std::to_string(c.ownMiB);
    const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [&] {
        dup2(outFd, 1);
        setenv("KRO_REGISTRY_FILE", registry.c_str(), 1);
        // No usable swap directory: every section stays in memory.
        setenv("KRO_SWAP_DIR", "/nonexistent/kro-swap", 1);
        execl(KRO_COMMIT_HOST, KRO_COMMIT_HOST, c.kind, own.c_str(), static_cast<char*>(nullptr));
    });
    rmdir(cgroup.dir.c_str());
    close(outFd);
    const std::string printed = kro_test::ReadText(out);
    unlink(out);
    if (!kro_test::ChildRan(cgroup, end)) {
        run.skip = "no child";
        return run;
    }
    run.ran = true;
    run.status = end.status;
    const size_t at = printed.find("reached ");
    if (at != std::string::npos) run.reached = std::atoi(printed.c_str() + at + 8);
    const size_t last = printed.rfind("held ");
    if (last != std::string::npos) run.held = std::atoi(printed.c_str() + last + 5);
    return run;
}

TEST(CommitLimitTest, EveryKindIsRefusedBeforeTheGroupKillsTheHost) {
    char registry[] = "/tmp/kro-commit-registry-XXXXXX";
    const int fd = mkstemp(registry);
    ASSERT_GE(fd, 0);
    const std::string text =
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n\"EnableChunkAllocate\"=dword:"
        "00000001\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const Case cases[] = {
        {"contiguous", 0}, {"chunked", 0}, {"planar", 0},
        {"encode", 0},     {"mapped", 0},  {"contiguous", kHostOwnMiB},
    };
    std::map<std::string, int> reached;
    for (const Case& c : cases) {
        const std::string name = std::string(c.kind) + (c.ownMiB != 0 ? " beside the host's own" : "");
        SCOPED_TRACE(name);
        const HostRun run = RunHost(c, registry);
        if (!run.ran) {
            unlink(registry);
            GTEST_SKIP() << run.skip;
        }
        if (WIFSIGNALED(run.status)) {
            ADD_FAILURE() << "the host was killed by signal " << WTERMSIG(run.status)
                          << " (9: the kernel's out-of-memory killer) with " << run.held << " buffers filled";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << "a check of the host failed (see above)";
        std::printf(
            "%s: %d buffers of %llu MB held when one was refused (%llu MiB of the group's 1024 with the "
            "host's own)\n",
            name.c_str(), run.reached, kImage / 1000000, (run.reached * kImage >> 20) + c.ownMiB);
        // Refused, but not long before the group was full.
        EXPECT_GE(run.reached * kImage + (c.ownMiB << 20), kLimit / 2) << "refused with half the group free";
        reached[name] = run.reached;
    }
    unlink(registry);
    EXPECT_LT(reached["contiguous beside the host's own"], reached["contiguous"])
        << "the host's own memory did not count";
}

}  // namespace
