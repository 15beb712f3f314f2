// Sections in the huge pages the system has reserved: taken while free ones
// can hold a section, given back when it closes, and never a failure when
// there are too few, none, or they are turned off.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/environment.h"
#include "platform/posix/huge_pages.h"
#include "platform/posix/section_lookup.h"

#ifndef HUGETLBFS_MAGIC
#define HUGETLBFS_MAGIC 0x958458f6
#endif

namespace {

using namespace kro::os;
using kro::fault::Op;

constexpr uint64_t kHuge = 2ull << 20;
const char kReserved[] = "/proc/sys/vm/nr_hugepages";
const char kFree[] = "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
const char kPromised[] = "/sys/kernel/mm/hugepages/hugepages-2048kB/resv_hugepages";

int64_t ReadCount(const char* path) {
    std::ifstream in(path);
    int64_t n = -1;
    in >> n;
    return n;
}

bool WriteCount(const char* path, int64_t n) {
    std::ofstream out(path);
    out << n << "\n";
    out.flush();
    return static_cast<bool>(out);
}

bool InHugePages(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && static_cast<uint32_t>(fs.f_type) == HUGETLBFS_MAGIC;
}

// Reserves huge pages for the test and gives them back to what was there.
class HugePagesTest : public ::testing::Test {
protected:
    static constexpr int64_t kPages = 40;

    void SetUp() override {
        if (geteuid() != 0 || access(kReserved, W_OK) != 0)
            GTEST_SKIP() << "huge pages cannot be reserved here (needs root and " << kReserved << ")";
        // Another run of this suite (another build's) reserves them too.
        m_nLock = open("/tmp/kro-huge-pages-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_nLock, 0);
        bool locked = false;
        for (int i = 0; i < 600 && !(locked = flock(m_nLock, LOCK_EX | LOCK_NB) == 0); ++i) usleep(50000);
        ASSERT_TRUE(locked) << "another run held the huge pages for 30 s";
        unsetenv("KRO_HUGE_PAGES");
        ReadEnvironmentAgain();
        m_nBefore = ReadCount(kReserved);
        ASSERT_GE(m_nBefore, 0);
        Reserve(kPages);
        if (ReadCount(kFree) < kPages)
            GTEST_SKIP() << "the system could not reserve " << kPages << " huge pages";
    }
    void TearDown() override {
        unsetenv("KRO_HUGE_PAGES");
        ReadEnvironmentAgain();
        kro::fault::FailAlways(Op::ReserveBlocks, false);
        kro::fault::Reset();
        if (m_nBefore >= 0) {
            EXPECT_EQ(ReadCount(kFree), ReadCount(kReserved)) << "a huge page is still taken";
            EXPECT_EQ(ReadCount(kPromised), 0) << "a huge page is still promised";
            WriteCount(kReserved, m_nBefore);
            EXPECT_EQ(ReadCount(kReserved), m_nBefore) << "the reservation was not given back";
        }
        if (m_nLock >= 0) close(m_nLock);
    }
    void Reserve(int64_t pages) {
        ASSERT_TRUE(WriteCount(kReserved, pages));
        huge::ForgetCounts();
    }
    static pool::SectionInfo Info(const char* name) {
        pool::SectionInfo info{};
        EXPECT_TRUE(pool::FindSection(name, &info));
        return info;
    }

    int64_t m_nBefore = -1;
    int m_nLock = -1;
};

std::vector<uint8_t> Pattern(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093 + seed);
    return bytes;
}

struct SizeCase {
    const char* what;
    uint64_t bytes;
    int64_t pages;  // huge pages it takes; 0: stays in small pages
};

TEST_F(HugePagesTest, SectionsTakeThemWhileTheyHoldAndGiveThemBack) {
    const SizeCase cases[] = {
        {"4000 x 3000 x 4", 48000000, 23},
        {"whole huge pages", 16 * kHuge, 16},
        // Rounded up it would waste nearly half.
        {"just over one huge page", kHuge + 4096, 0},
        {"one small page", 4096, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t freeBefore = ReadCount(kFree);
        KroHandle h = CreateSection(L"kro-test-huge", c.bytes, false).value;
        ASSERT_NE(h, nullptr);
        const pool::SectionInfo info = Info("kro-test-huge");
        EXPECT_EQ(InHugePages(info.fd), c.pages > 0);
        EXPECT_EQ(ReadCount(kFree), freeBefore - c.pages) << "its pages are taken when it is made";

        // Bytes written through one view are there in the next, and go both
        // ways through the copies that bypass the view elsewhere.
        const std::vector<uint8_t> bytes = Pattern(c.bytes, 3);
        Mapping view = MapView(h, c.bytes).value;
        ASSERT_NE(view.pAddress, nullptr);
        CopyIntoSection(h, 0, view.pAddress, bytes.data(), c.bytes);
        ASSERT_TRUE(UnmapView(view)) << "a view of whole huge pages must unmap";
        view = MapView(h, c.bytes).value;
        ASSERT_NE(view.pAddress, nullptr);
        PopulateView(h, view);
        std::vector<uint8_t> back(c.bytes);
        CopyFromSection(h, 0, back.data(), view.pAddress, c.bytes);
        EXPECT_TRUE(back == bytes);
        ASSERT_TRUE(UnmapView(view));
        ASSERT_TRUE(CloseSection(h));
        EXPECT_EQ(ReadCount(kFree), freeBefore) << "closing gives its pages back";
        EXPECT_EQ(ReadCount(kPromised), 0) << "closing gives its pages back";
        // One never written gives them back as well, however often.
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(CloseSection(CreateSection(L"kro-test-huge", c.bytes, false).value));
        EXPECT_EQ(ReadCount(kFree), freeBefore) << "an untouched section kept its pages";
        EXPECT_EQ(ReadCount(kPromised), 0) << "an untouched section kept its pages promised";
    }
}

// A host's round: fill, swap out, swap in through Lock, paint, release.
TEST_F(HugePagesTest, FileMappedBufferSwapsInHugePages) {
    const int32_t w = 4000, h = 3000;
    const uint64_t bytes = uint64_t{w} * h * 4;
    const int64_t freeBefore = ReadCount(kFree);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    ASSERT_NE(allocator, nullptr);
    IImageBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&buffer, w, h, 4, Contiguous), KRO_S_OK);
    EXPECT_EQ(ReadCount(kFree), freeBefore - 23);
    std::vector<uint8_t> host = Pattern(bytes, 9);
    ASSERT_EQ(allocator->CopyImageData(&buffer, host.data(), 0, bytes, false), KRO_S_OK);
    for (int round = 0; round < 2; ++round) {
        buffer->AddRef();
        buffer->Release();  // swapped out: the view goes, the pages stay
        void* base = nullptr;
        ASSERT_TRUE(buffer->Lock(&base, nullptr, nullptr));
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(std::memcmp(base, host.data(), bytes), 0) << "round " << round;
        static_cast<uint8_t*>(base)[bytes - 1] ^= 0xFF;  // the host paints
        host[bytes - 1] ^= 0xFF;
        buffer->Unlock();
    }
    std::vector<uint8_t> out(bytes);
    ASSERT_EQ(allocator->CopyImageData(&buffer, out.data(), 0, bytes, true), KRO_S_OK);
    EXPECT_TRUE(out == host);
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
    EXPECT_EQ(ReadCount(kFree), freeBefore);
}

// A forked child's view of a huge-page section is its own copy: what it
// writes never reaches the parent's pixels.
TEST_F(HugePagesTest, ForkedChildWritesItsOwnCopy) {
    Reserve(64);  // the child's private copy needs pages of its own
    const uint64_t bytes = 16 * kHuge;
    KroHandle h = CreateSection(L"kro-test-huge-fork", bytes, false).value;
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(InHugePages(Info("kro-test-huge-fork").fd));
    Mapping view = MapView(h, bytes).value;
    ASSERT_NE(view.pAddress, nullptr);
    auto* p = static_cast<uint8_t*>(view.pAddress);
    std::memset(p, 0x11, bytes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::memset(p, 0x22, bytes);
        std::_Exit(p[bytes - 1] == 0x22 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[bytes - 1], 0x11);
    ASSERT_TRUE(UnmapView(view));
    ASSERT_TRUE(CloseSection(h));
}

// Too few free, none taken because of a shortage met at creation, or turned
// off: the section is made in shared memory all the same.
TEST_F(HugePagesTest, WithoutEnoughOfThemSectionsAreMadeAnyway) {
    struct Case {
        const char* what;
        int64_t reserve;
        bool turnedOff, reserveFails;
    };
    const Case cases[] = {
        {"fewer free than the section needs", 8, false, false},
        {"none reserved", 0, false, false},
        {"their pages cannot be taken", kPages, false, true},
        {"turned off", kPages, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reserve(c.reserve);
        if (c.turnedOff) setenv("KRO_HUGE_PAGES", "0", 1);
        ReadEnvironmentAgain();
        kro::fault::Reset();
        if (c.reserveFails) kro::fault::FailNth(Op::ReserveBlocks, 1);
        const int64_t freeBefore = ReadCount(kFree);
        const Result<KroHandle> made = CreateSection(L"kro-test-no-huge", 48000000, false);
        ASSERT_TRUE(made) << "error " << made.status.nError;
        EXPECT_FALSE(InHugePages(Info("kro-test-no-huge").fd));
        EXPECT_EQ(ReadCount(kFree), freeBefore);
        Mapping view = MapView(made.value, 48000000).value;
        ASSERT_NE(view.pAddress, nullptr);
        static_cast<uint8_t*>(view.pAddress)[47999999] = 1;
        ASSERT_TRUE(UnmapView(view));
        ASSERT_TRUE(CloseSection(made.value));
        unsetenv("KRO_HUGE_PAGES");
    }
}

}  // namespace
