// Where sections are kept in a process whose memory cgroup has a known limit
// and no swap: in memory while all of them fit in a quarter of the limit
// (plus the swap the group may use, none here), on the swap directory's disk
// past that. Run in a child that joins the group before the library reads
// its limits: the test program started again with the child's role.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgroup.h"
#include "platform/os.h"
#include "platform/posix/section_backing.h"
#include "platform/posix/section_lookup.h"

namespace {

using kro::os::pool::Backing;

constexpr unsigned long long kLimit = 512ull << 20;
constexpr const char* kChildRole = "KRO_BACKING_BUDGET_GROUP";
// Exit codes of the child; 0 would be a test program that ran no test.
constexpr int kAsExpected = 50, kNoDisk = 77, kSwapAllowed = 76;

struct Step {
    const char* name;
    uint64_t bytes;
    Backing expected;
    bool closeAll;  // close every section made so far before this one
};

// The child's part; its exit code names the step that went wrong (10 + its index).
int BackingsAtTheEdge(const std::string& group) {
    if (kro::os::pool::SwapDirectory()[0] == 0) return kNoDisk;
    const std::string memsw = kro_test::ReadText(group + "/memory.memsw.limit_in_bytes");
    const std::string swapMax = kro_test::ReadText(group + "/memory.swap.max");
    struct sysinfo info {};
    const bool noSwapAtAll = sysinfo(&info) == 0 && info.totalswap == 0;
    if (!noSwapAtAll && std::stoull("0" + memsw) != kLimit && swapMax.rfind("0", 0) != 0) return kSwapAllowed;

    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t budget = kLimit / 4;
    const Step steps[] = {
        {"kro-budget-below", budget - page, Backing::Memory, false},
        {"kro-budget-at", page, Backing::Memory, false},  // the sections hold the budget exactly
        {"kro-budget-above", page, Backing::Disk, false},
        {"kro-budget-whole", budget, Backing::Memory, true},
        {"kro-budget-past", budget + page, Backing::Disk, true},
    };
    std::vector<KroHandle> open;
    int code = kAsExpected;
    for (int i = 0; i < static_cast<int>(sizeof(steps) / sizeof(steps[0])) && code == kAsExpected; ++i) {
        const Step& step = steps[i];
        if (step.closeAll) {
            for (KroHandle h : open)
                if (!kro::os::CloseSection(h)) code = 9;
            open.clear();
        }
        const std::wstring name(step.name, step.name + std::char_traits<char>::length(step.name));
        const kro::os::Result<KroHandle> made = kro::os::CreateSection(name.c_str(), step.bytes, true);
        kro::os::pool::SectionInfo info{};
        if (!made || !kro::os::pool::FindSection(step.name, &info) || info.backing != step.expected) {
            std::fprintf(stderr, "%s: %llu bytes %s\n", step.name,
                         static_cast<unsigned long long>(step.bytes),
                         !made                             ? "refused"
                         : info.backing == Backing::Memory ? "in memory"
                                                           : "on disk");
            code = 10 + i;
        }
        if (made) open.push_back(made.value);
    }
    for (KroHandle h : open)
        if (!kro::os::CloseSection(h) && code == kAsExpected) code = 9;
    return code;
}

TEST(BackingBudget, SectionsLeaveMemoryPastAQuarterOfTheGroupsLimit) {
    if (const char* group = std::getenv(kChildRole)) std::_Exit(BackingsAtTheEdge(group));

    const kro_test::Cgroup cgroup = kro_test::MakeCgroup(kLimit, "kro-budget");
    if (cgroup.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here";
    const std::string filter = "--gtest_filter=BackingBudget.SectionsLeaveMemoryPastAQuarterOfTheGroupsLimit";
    const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [&] {
        setenv(kChildRole, cgroup.dir.c_str(), 1);
        execl("/proc/self/exe", "backing-budget", filter.c_str(), static_cast<char*>(nullptr));
    });
    rmdir(cgroup.dir.c_str());
    EXPECT_TRUE(end.joined) << "the child could not join " << cgroup.dir;
    ASSERT_NE(end.status, -1) << "no child";
    ASSERT_TRUE(WIFEXITED(end.status)) << "the child ended by signal " << WTERMSIG(end.status);
    if (WEXITSTATUS(end.status) == kNoDisk) GTEST_SKIP() << "no swap directory on a disk here";
    if (WEXITSTATUS(end.status) == kSwapAllowed)
        GTEST_SKIP() << "the group's swap cannot be held to none here";
    EXPECT_EQ(WEXITSTATUS(end.status), kAsExpected)
        << "0: the child ran no test, 10: below the budget not in memory, 11: at it not in memory, 12: past "
           "it not on disk, "
           "13: one section of the whole budget not in memory, 14: one past it not on disk";
}

}  // namespace
