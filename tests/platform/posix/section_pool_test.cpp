// The pools behind POSIX sections where the host's process makes them hard:
// disk pools and their blocks, refused hole punches, threads filling at
// once, and forked children that cannot remap their views the usual way.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "library_state.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/section_lookup.h"
#include "platform/posix/section_pool.h"
#include "platform/posix/view_table.h"

namespace {

using namespace kro::os;
using kro::fault::Op;

std::string LinkOf(int fd) {
    char link[PATH_MAX] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return readlink(path.c_str(), link, sizeof(link) - 1) > 0 ? link : "";
}

int64_t BlocksOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// The section is a range of an unlinked file in the swap directory, its
// blocks reserved at its creation.
void ExpectInADiskPool(const pool::SectionInfo& info) {
    EXPECT_EQ(info.backing, pool::Backing::Disk);
    const std::string file = LinkOf(info.fd);
    EXPECT_EQ(file.rfind(std::string(pool::SwapDirectory()) + "/", 0), 0u) << file;
    EXPECT_NE(file.find("(deleted)"), std::string::npos) << "the pool file has a name: " << file;
    EXPECT_GE(BlocksOf(info.fd), static_cast<int64_t>(info.nSpan)) << "blocks not reserved at creation";
}

std::vector<uint8_t> Pattern(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 4093 + seed);
    return bytes;
}

class DiskPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (pool::SwapDirectory()[0] == 0) GTEST_SKIP() << "no swap directory on a disk here";
        pool::ForceBacking(pool::Backing::Disk);
    }
    void TearDown() override {
        pool::ForceBacking(pool::Backing::Count);
        kro::fault::FailAlways(Op::ReserveBlocks, false);
    }
};

// A disk section is an unlinked file's range whose blocks are taken at its
// creation; its bytes go both ways through the view and the descriptor; its
// blocks and the file go with it.
TEST_F(DiskPoolTest, ReservesItsBlocksAndLeavesNothing) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    const uint64_t size = (8u << 20) + 123;
    KroHandle h = CreateSection(L"kro-test-disk", size, false).value;
    ASSERT_NE(h, nullptr);
    pool::SectionInfo info{};
    ASSERT_TRUE(pool::FindSection("kro-test-disk", &info));
    ExpectInADiskPool(info);

    auto* v = static_cast<uint8_t*>(MapView(h, size).value.pAddress);
    ASSERT_NE(v, nullptr);
    const std::vector<uint8_t> bytes = Pattern(size, 5);
    CopyIntoSection(h, 0, v, bytes.data(), size);
    ASSERT_TRUE(UnmapView({v, size}));
    v = static_cast<uint8_t*>(
        MapView(h, size).value.pAddress);  // no page-table entries: read through the descriptor
    ASSERT_NE(v, nullptr);
    std::vector<uint8_t> back(size);
    CopyFromSection(h, 0, back.data(), v, size);
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(std::memcmp(v, bytes.data(), size), 0);
    v[17] = 0x5A;  // through the view, then read through the descriptor
    CopyFromSection(h, 0, back.data(), v, size);
    EXPECT_EQ(back[17], 0x5A);

    const int fd = dup(info.fd);
    ASSERT_TRUE(UnmapView({v, size}));
    ASSERT_TRUE(CloseSection(h));
    EXPECT_EQ(BlocksOf(fd), 0) << "the closed section's blocks stay taken";
    close(fd);
    EXPECT_FALSE(pool::FindSection("kro-test-disk", &info));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    for (int i = 3; i < 1024; ++i)
        EXPECT_EQ(LinkOf(i).rfind(std::string(pool::SwapDirectory()) + "/", 0), std::string::npos)
            << "descriptor " << i << " still names a disk pool";
}

// A disk that cannot give the blocks fails the creation, not a later page
// fault: nothing is left, and the next creation works.
TEST_F(DiskPoolTest, NoBlocksNoSection) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    kro::fault::FailAlways(Op::ReserveBlocks, true);
    const auto full = CreateSection(L"kro-test-full", 1u << 20, false);
    EXPECT_EQ(full.value, nullptr);
    EXPECT_EQ(full.status.nError, static_cast<uint32_t>(ENOSPC));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    kro::fault::FailAlways(Op::ReserveBlocks, false);
    KroHandle h = CreateSection(L"kro-test-full", 1u << 20, false).value;
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseSection(h));
    // More than the directory's file system has left: refused before anything is made.
    const auto huge = CreateSection(L"kro-test-huge", 1ull << 62, true);
    EXPECT_EQ(huge.value, nullptr);
    EXPECT_EQ(huge.status.nError, static_cast<uint32_t>(ENOSPC));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// Small disk sections side by side in one slot of the largest folio: the
// page cache can reach the whole slot from any of them, so the whole slot is
// theirs while one of them lives, and goes with the last.
TEST_F(DiskPoolTest, SectionsSharingASlotKeepItTillTheLastCloses) {
    const uint64_t size = 100u << 10, slot = pool::LargestFolio();
    const wchar_t* names[] = {L"kro-test-slot-0", L"kro-test-slot-1", L"kro-test-slot-2"};
    KroHandle h[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_NE(h[i] = CreateSection(names[i], size, false).value, nullptr);
    pool::SectionInfo first{}, last{};
    ASSERT_TRUE(pool::FindSection("kro-test-slot-0", &first));
    ASSERT_TRUE(pool::FindSection("kro-test-slot-2", &last));
    ASSERT_EQ(first.fd, last.fd) << "one thread's sections share a pool";
    const int64_t reach = static_cast<int64_t>((last.nOffset + last.nSpan + slot - 1) / slot * slot -
                                               first.nOffset / slot * slot);
    const int fd = dup(first.fd);
    EXPECT_GE(BlocksOf(fd), reach) << "the page cache can reach blocks nobody reserved";
    ASSERT_TRUE(CloseSection(h[1]));
    EXPECT_GE(BlocksOf(fd), reach) << "a neighbour's slot was given back under it";
    ASSERT_TRUE(CloseSection(h[0]));
    EXPECT_GE(BlocksOf(fd), static_cast<int64_t>(slot)) << "the last one's slot was given back under it";
    ASSERT_TRUE(CloseSection(h[2]));
    EXPECT_EQ(BlocksOf(fd), 0) << "blocks stay taken after the last close";
    close(fd);
}

// The swap directory is never a memory file system: named so, it is refused
// and sections stay in memory pools.
TEST(SwapDirectory, MemoryFileSystemsAreRefused) {
    kro_test::UseFreshProcessForDeathTests();
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm here";
    const auto scenario = [] {
        setenv("KRO_SWAP_DIR", "/dev/shm", 1);
        KRO_CHILD_CHECK(pool::SwapDirectory()[0] == 0, 1);
        KRO_CHILD_CHECK(pool::ChooseBacking(0, 1ull << 50) == pool::Backing::Memory, 2);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- a facility refused, the next one serves ---------------------------------

struct RefusalCase {
    const char* name;
    Op refused;
    pool::Backing chosen;  // Count: the policy's choice, memory for a small section
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedFacilityTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        if (pool::SwapDirectory()[0] == 0) GTEST_SKIP() << "no swap directory on a disk here";
        pool::ForceBacking(GetParam().chosen);
    }
    void TearDown() override {
        pool::ForceBacking(pool::Backing::Count);
        kro::fault::FailAlways(GetParam().refused, false);
    }
};

// Shared memory refused (memfd_create under a seccomp filter), sections go
// to a disk pool; O_TMPFILE refused with EPERM, the disk pool is a named file
// unlinked at once. Either way the section works as any other and leaves
// nothing behind.
TEST_P(RefusedFacilityTest, TheNextOneServes) {
    const RefusalCase& c = GetParam();
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    kro::fault::Reset();
    kro::fault::FailAlways(c.refused, true);
    const uint64_t size = (1u << 20) + 5;
    const auto made = CreateSection(L"kro-test-refused", size, false);
    ASSERT_NE(made.value, nullptr) << "refused with " << made.status.nError;
    EXPECT_GE(kro::fault::Calls(c.refused), 1) << "the refused facility was not tried";
    pool::SectionInfo info{};
    ASSERT_TRUE(pool::FindSection("kro-test-refused", &info));
    ExpectInADiskPool(info);
    auto* v = static_cast<uint8_t*>(MapView(made.value, size).value.pAddress);
    ASSERT_NE(v, nullptr);
    const std::vector<uint8_t> bytes = Pattern(size, 9);
    CopyIntoSection(made.value, 0, v, bytes.data(), size);
    ASSERT_TRUE(UnmapView({v, size}));
    v = static_cast<uint8_t*>(MapView(made.value, size).value.pAddress);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v, bytes.data(), size), 0);
    ASSERT_TRUE(UnmapView({v, size}));
    ASSERT_TRUE(CloseSection(made.value));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    EXPECT_EQ(pool::OpenPools(), 0) << "a pool stays open";
}

const RefusalCase kRefusals[] = {
    {"SharedMemory", Op::SharedMemory, pool::Backing::Count},
    {"SharedMemoryChosen", Op::SharedMemory, pool::Backing::Memory},
    {"TempFile", Op::TempFile, pool::Backing::Disk},
};
INSTANTIATE_TEST_SUITE_P(Facilities, RefusedFacilityTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) {
                             return std::string(i.param.name);
                         });

// Without a swap directory, shared memory refused refuses the section with
// its code, and leaves nothing.
TEST(RefusedSharedMemory, NoSwapDirectoryNoSection) {
    kro_test::UseFreshProcessForDeathTests();
    const auto scenario = [] {
        setenv("KRO_SWAP_DIR", "/nonexistent/kro-swap", 1);
        KRO_CHILD_CHECK(pool::SwapDirectory()[0] == 0, 1);
        kro::fault::FailAlways(Op::SharedMemory, true);
        const auto made = CreateSection(L"kro-test-refused", 4096, false);
        KRO_CHILD_CHECK(made.value == nullptr, 2);
        KRO_CHILD_CHECK(made.status.nError == static_cast<uint32_t>(EPERM), 3);
        KRO_CHILD_CHECK(pool::OpenPools() == 0, 4);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- closed sections give their pages back ----------------------------------

struct RefusedCase {
    const char* name;
    bool punchRefused;
    bool removeRefused;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedPunchTest : public ::testing::TestWithParam<RefusedCase> {
protected:
    void TearDown() override {
        kro::fault::FailAlways(Op::PunchHole, false);
        kro::fault::FailAlways(Op::RemovePages, false);
    }
};

// Where fallocate is refused (a seccomp filter), the pages go through a
// mapping of the range; where that is refused too, the pool takes no more
// sections and goes, with its memory, when its last section does.
TEST_P(RefusedPunchTest, PagesAreGivenBack) {
    const RefusedCase& c = GetParam();
    const uint64_t size = 8u << 20;
    KroHandle a = CreateSection(L"kro-test-punch-a", size, false).value;
    KroHandle b = CreateSection(L"kro-test-punch-b", 4096, false).value;
    ASSERT_TRUE(a != nullptr && b != nullptr);
    pool::SectionInfo ia{}, ib{};
    ASSERT_TRUE(pool::FindSection("kro-test-punch-a", &ia) && pool::FindSection("kro-test-punch-b", &ib));
    ASSERT_EQ(ia.fd, ib.fd) << "one thread's sections share a pool";
    auto* v = static_cast<uint8_t*>(MapView(a, size).value.pAddress);
    ASSERT_NE(v, nullptr);
    std::memset(v, 0x33, size);
    ASSERT_TRUE(UnmapView({v, size}));
    const int fd = dup(ia.fd);
    const int64_t held = BlocksOf(fd);
    ASSERT_GE(held, static_cast<int64_t>(size));
    kro::fault::FailAlways(Op::PunchHole, c.punchRefused);
    kro::fault::FailAlways(Op::RemovePages, c.removeRefused);
    ASSERT_TRUE(CloseSection(a));
    kro::fault::FailAlways(Op::PunchHole, false);
    kro::fault::FailAlways(Op::RemovePages, false);
    KroHandle next = CreateSection(L"kro-test-punch-c", 4096, false).value;
    ASSERT_NE(next, nullptr);
    pool::SectionInfo in{};
    ASSERT_TRUE(pool::FindSection("kro-test-punch-c", &in));
    if (c.punchRefused && c.removeRefused) {
        EXPECT_GE(BlocksOf(fd), static_cast<int64_t>(size)) << "nothing could free the range";
        EXPECT_NE(in.fd, ia.fd) << "the pool that kept a closed range took a new section";
        close(fd);
        ASSERT_TRUE(CloseSection(b));
        // Its last section gone, the pool goes, and its pages with it.
        errno = 0;
        EXPECT_EQ(fcntl(ia.fd, F_GETFD), -1) << "the retired pool is still open";
        EXPECT_EQ(errno, EBADF);
    } else {
        EXPECT_LT(BlocksOf(fd), held - static_cast<int64_t>(size) / 2) << "the closed section's pages stay";
        EXPECT_EQ(in.fd, ia.fd) << "the pool was retired though its pages were given back";
        close(fd);
        ASSERT_TRUE(CloseSection(b));
    }
    ASSERT_TRUE(CloseSection(next));
}

const RefusedCase kRefused[] = {
    {"Punched", false, false},
    {"PunchRefused", true, false},
    {"PunchAndRemoveRefused", true, true},
};
INSTANTIATE_TEST_SUITE_P(Pools, RefusedPunchTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the views' table -------------------------------------------------------

// Views come and go in any order, thousands at once, their addresses pages
// apart (neighbours in the table): each removal finds its own record, and
// one never inserted is not found.
TEST(ViewTable, FindsEveryViewWhateverTheOrder) {
    // Static, as the library's own: it lives as long as the process.
    static pool::ViewTable table;
    static std::vector<pool::View> views(5000);
    for (size_t i = 0; i < views.size(); ++i) {
        views[i].p = reinterpret_cast<void*>(uintptr_t{0x7f0000000000} + (3 * i + i % 3) * 4096);
        ASSERT_TRUE(table.Insert(&views[i]));
    }
    std::vector<size_t> order(views.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(19));
    int wrong = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        wrong += table.Remove(views[order[k]].p) != &views[order[k]];
        if (k % 7 == 0) {  // some come back while others go
            wrong += !table.Insert(&views[order[k]]);
            wrong += table.Remove(views[order[k]].p) != &views[order[k]];
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(table.Remove(views[0].p), nullptr);
    EXPECT_EQ(table.Remove(reinterpret_cast<void*>(uintptr_t{0x1000})), nullptr);
}

// More threads than there are pools to take new sections: threads past the
// last slot share pools with others, so descriptors stay fewer than the
// threads, every section keeps its own bytes, and once all are closed no
// pool of theirs is left.
TEST(ThreadPools, MoreThreadsThanSlotsShareThemWhole) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    constexpr int kThreads = 40, kRounds = 3;
    struct Made {
        KroHandle h = nullptr;
        uint64_t size = 0;
        std::vector<uint8_t> bytes;
        int wrong = 0;
    };
    auto onEveryThread = [](const auto& work) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
        for (std::thread& thread : threads) thread.join();
    };
    for (int r = 0; r < kRounds; ++r) {
        std::vector<Made> made(kThreads);
        onEveryThread([&](int t) {
            Made& m = made[t];
            const std::wstring name = L"kro-test-thread-" + std::to_wstring(t) + L"-" + std::to_wstring(r);
            m.size = (256u << 10) + 4096u * t + 17u * r;
            m.h = CreateSection(name.c_str(), m.size, false).value;
            auto* v = m.h == nullptr ? nullptr : static_cast<uint8_t*>(MapView(m.h, m.size).value.pAddress);
            if (v == nullptr) {
                ++m.wrong;
                return;
            }
            m.bytes = Pattern(m.size, static_cast<uint8_t>(t * 7 + r));
            CopyIntoSection(m.h, 0, v, m.bytes.data(), m.size);
            m.wrong += !UnmapView({v, m.size});
        });
        // Every thread's section is alive at once here.
        EXPECT_LT(pool::OpenPools(), kThreads) << "a pool per thread, past the slots";
        onEveryThread([&](int t) {
            Made& m = made[t];
            if (m.h == nullptr) return;
            auto* v = static_cast<uint8_t*>(MapView(m.h, m.size).value.pAddress);
            std::vector<uint8_t> back(m.size);
            if (v != nullptr) {
                CopyFromSection(m.h, 0, back.data(), v, m.size);
                m.wrong += !UnmapView({v, m.size});
            }
            m.wrong += back != m.bytes;
            m.wrong += !CloseSection(m.h);
        });
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(made[t].wrong, 0) << "round " << r << ", thread " << t;
    }
    EXPECT_LE(pool::OpenPools(), 1);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// ---- RLIMIT_FSIZE --------------------------------------------------------------

// Under a small soft limit the pools are still sized past it (the hard limit
// allows), so that sections share them: a handful of descriptors for
// hundreds of sections, whose bytes land wherever they lie in the pool.
// A section larger than the limit is still refused.
TEST(PoolsUnderAFileSizeLimit, DescriptorsStayFew) {
    const auto scenario = [] {
        pool::ForceBacking(pool::Backing::Memory);
        const uint64_t size = 4u << 20;
        const rlimit limit{8u << 20, RLIM_INFINITY};
        KRO_CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0, 1);
        std::vector<KroHandle> sections;
        const std::vector<uint8_t> bytes = Pattern(256u << 10, 9);
        for (int i = 0; i < 300; ++i) {
            KroHandle h = CreateSection(L"kro-test-fsize", size, false).value;
            KRO_CHILD_CHECK(h != nullptr, 2);
            sections.push_back(h);
        }
        KRO_CHILD_CHECK(pool::OpenPools() <= 2, 3);
        for (size_t i = 0; i < sections.size(); i += 37) {
            auto* v = static_cast<uint8_t*>(MapView(sections[i], size).value.pAddress);
            KRO_CHILD_CHECK(v != nullptr, 4);
            CopyIntoSection(sections[i], size - bytes.size(), v + size - bytes.size(), bytes.data(),
                            bytes.size());
            KRO_CHILD_CHECK(std::memcmp(v + size - bytes.size(), bytes.data(), bytes.size()) == 0, 5);
            KRO_CHILD_CHECK(UnmapView({v, size}), 6);
        }
        const auto big = CreateSection(L"kro-test-fsize-big", (8u << 20) + 1, false);
        KRO_CHILD_CHECK(big.value == nullptr, 7);
        KRO_CHILD_CHECK(big.status.nError == EFBIG, 8);
        for (KroHandle h : sections) KRO_CHILD_CHECK(CloseSection(h), 10);
        KRO_CHILD_CHECK(pool::OpenPools() <= 1, 9);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- forked children ---------------------------------------------------------

// What the child of a fork lacks when it has to make its views private.
struct ForkCase {
    const char* name;
    bool (*make)();  // puts the process in that condition; false: cannot here
};

bool AtDescriptorLimit() {
    const int lowest = open("/dev/null", O_RDONLY);
    if (lowest < 0) return false;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && dup(lowest) < 0;
}

bool AtAddressSpaceLimit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;  // a sanitizer's own mappings need room
#else
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(statm >> pages)) return false;
    const rlim_t now = static_cast<rlim_t>(pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    const rlimit limit{now, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

bool WithoutProc() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("none", "/proc", "tmpfs", 0, "size=4k") != 0) return false;
    return access("/proc/self/maps", F_OK) != 0;
}

bool RemapRefused() {
    kro::fault::FailAlways(Op::PrivateRemap, true);
    return true;
}

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkedChildTest : public ::testing::TestWithParam<ForkCase> {};

// Whatever the child cannot do, it never writes into its parent's pixels:
// its view is private, or gone (a write then faults in the child).
TEST_P(ForkedChildTest, NeverWritesIntoTheParentsPixels) {
    const ForkCase& c = GetParam();
    const pid_t probe = fork();  // whether the condition can be made here at all
    ASSERT_GE(probe, 0);
    if (probe == 0) _exit(c.make() ? 0 : 1);
    int probed = 0;
    ASSERT_EQ(waitpid(probe, &probed, 0), probe);
    if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) GTEST_SKIP() << c.name << " cannot be made here";
    const auto scenario = [&] {
        const uint64_t size = 2u << 20;
        KroHandle h = CreateSection(L"kro-test-fork", size, false).value;
        KRO_CHILD_CHECK(h != nullptr, 1);
        auto* v = static_cast<uint8_t*>(MapView(h, size).value.pAddress);
        KRO_CHILD_CHECK(v != nullptr, 2);
        std::memset(v, 0x11, size);
        KRO_CHILD_CHECK(c.make(), 6);
        const pid_t child = fork();
        KRO_CHILD_CHECK(child >= 0, 3);
        if (child == 0) {
            std::memset(v, 0xEE, size);
            _exit(0);
        }
        int status = 0;
        KRO_CHILD_CHECK(waitpid(child, &status, 0) == child, 4);
        uint64_t changed = 0;
        for (uint64_t i = 0; i < size; ++i) changed += v[i] != 0x11;
        if (changed != 0)
            std::fprintf(stderr, "%llu bytes changed\n", static_cast<unsigned long long>(changed));
        KRO_CHILD_CHECK(changed == 0, 5);
        _exit(0);  // not exit(): a leak checker at exit needs the descriptors and /proc taken away
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

const ForkCase kForkCases[] = {
    {"AtItsDescriptorLimit", AtDescriptorLimit},
    {"AtItsAddressSpaceLimit", AtAddressSpaceLimit},
    {"WithoutProc", WithoutProc},
    {"RemapRefused", RemapRefused},
};
INSTANTIATE_TEST_SUITE_P(Sections, ForkedChildTest, ::testing::ValuesIn(kForkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
