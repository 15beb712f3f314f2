// Requests sized by a careless host far beyond what the machine could back.
// Each must fail with its status and messages, leaving nothing behind and
// without touching the memory it could not have: run by
// memory_limit_test.cpp in a child process held to 3 GiB, where touching
// that memory gets the process killed. Not registered with ctest on its own,
// and run by hand outside such a limit it refuses to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "animation/frame_buffer.h"
#include "platform/os.h"
#include "tests/image/kinds_fixture.h"

namespace {

// The limit memory_limit_test.cpp holds this process to: a memory cgroup
// (the library's commit limit reads it) or, where none can be made, an
// address-space limit. Under a larger one the requests below could be
// granted and touched, and take the machine's memory.
constexpr uint64_t kLimit = 3ull << 30;

// Whether the address-space limit holds this process rather than a memory
// cgroup the library reads: requests then get past the library's own checks
// and fail where the system refuses the space, with that path's messages.
bool g_bSpaceHeld = false;

class HeldToTheLimit : public ::testing::Environment {
public:
    void SetUp() override {
        rlimit space{};
        const bool spaceHeld =
            getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && space.rlim_cur <= kLimit;
        g_bSpaceHeld = spaceHeld && kro::os::HeapLimit() > kLimit;
        if (spaceHeld || kro::os::HeapLimit() <= kLimit) return;
        std::fprintf(stderr,
                     "large_requests: refusing to run: this process may commit %llu MiB, more than the "
                     "%llu MiB its requests are sized for. Run it through test_limits "
                     "(MemoryLimitTest.LargeRequestsFailWithoutTouchingMemory), which holds it to that "
                     "limit.\n",
                     static_cast<unsigned long long>(kro::os::HeapLimit() >> 20),
                     static_cast<unsigned long long>(kLimit >> 20));
        std::exit(3);
    }
};

::testing::Environment* const kHeldToTheLimit = ::testing::AddGlobalTestEnvironment(new HeldToTheLimit);

using ::testing::IsEmpty;
using ::testing::Not;

class LargeRequestTest : public kro_test::KindsTest {};

struct Request {
    const char* name;
    bool fileMapped;
    int32_t w, h, bpp, kind;
    const char* message;  // a line the failure writes, or "" for none of its own
    // The same under the address-space limit, where it differs: the
    // reservation is made and the row table or a later chunk is refused.
    const char* spaceMessage = nullptr;
};

// The row table alone would take 16 GiB (8 bytes per row); four planes of
// 46341 x 46341 bytes 8 GiB, each under 3 GiB. With 402,500,000 or
// 400,000,000 rows pixels and row table each fit alone, both together do
// not; a chunked image's tables fit alone with 380,000,000 rows, beside
// what the limit keeps back for the kernel, and its chunks then do not.
const Request kRequests[] = {
    {"contiguous, 402,500,000 rows", false, 1, 402500000, 1, Contiguous,
     "[Allocate][Fail] 1 x 402500000 x 1, ", ""},
    {"contiguous, 400,000,000 rows", false, 1, 400000000, 1, Contiguous,
     "[Allocate][Fail] 1 x 400000000 x 1, ", ""},
    {"file-mapped contiguous, 400,000,000 rows", true, 1, 400000000, 1, Contiguous,
     "[FileMappingAllocate][Fail] 1 x 400000000 x 1, "},
    {"chunked, 380,000,000 rows", false, 1, 380000000, 1, Chunked, "[error] bad allocate chunk 0",
     "[error] bad allocate chunk "},
    {"file-mapped chunked, 380,000,000 rows", true, 1, 380000000, 1, Chunked,
     "[CreateFileMappingViewBlock][Error][0]Could not create file mapping object!",
     "]Could not create file mapping view! size = 262144"},
    {"contiguous", false, 1, INT32_MAX, 1, Contiguous, ""},
    {"chunked", false, 1, INT32_MAX, 1, Chunked, "[error] can not allocate chunk buffer"},
    {"planar, one byte", false, 1, INT32_MAX, 1, Planar, "[Allocate][Planar] unsupported BPP 1"},
    {"planar, three planes", false, 1, INT32_MAX, 3, Planar, "[Allocate][Planar][Fail] m_lRefCount=001"},
    {"planar 46341", false, 46341, 46341, 4, Planar, "[Allocate][Planar][Fail] m_lRefCount=001"},
    {"file-mapped contiguous", true, 1, INT32_MAX, 1, Contiguous,
     "[FileMappingAllocate][Fail] 1 x 2147483647 x 1"},
    {"file-mapped chunked", true, 1, INT32_MAX, 1, Chunked, "[error] can not allocate file map chunk"},
    {"file-mapped planar 46341", true, 46341, 46341, 4, Planar, "[Allocate][Planar][Fail] m_lRefCount=001"},
};

TEST_F(LargeRequestTest, ImageBuffersFailWithTheirStatusAndMessages) {
    for (const Request& r : kRequests) {
        SCOPED_TRACE(r.name);
        const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
        kro_test::LogCapture log;
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(uintptr_t{1});
        const KroStatus status =
            r.fileMapped ? allocator->CreateFileMappingImageBuffer(&buffer, r.w, r.h, r.bpp, r.kind)
                         : allocator->CreateImageBuffer(&buffer, r.w, r.h, r.bpp, r.kind);
        EXPECT_EQ(status, BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const char* message = g_bSpaceHeld && r.spaceMessage != nullptr ? r.spaceMessage : r.message;
        if (*message != '\0')
            EXPECT_THAT(log.Matching(message), Not(IsEmpty())) << ::testing::PrintToString(log.Lines());
        EXPECT_THAT(log.Matching("[  dtor  ]"), Not(IsEmpty())) << "the buffer is destroyed";
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    }
}

TEST_F(LargeRequestTest, FrameListsFailWholeAndCanBeMadeAfterwards) {
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateGifBuffer(&image), KRO_S_OK);
    auto* gif = static_cast<kro::FrameBuffer*>(image);
    EXPECT_FALSE(gif->InitBufferList(INT32_MAX, INT32_MAX));
    EXPECT_EQ(gif->m_ppBufferList, nullptr);
    EXPECT_EQ(gif->m_ppEffectList, nullptr);
    EXPECT_EQ(gif->GetBufferCount(), 0);
    EXPECT_FALSE(gif->InitBufferList(1, INT32_MAX));
    EXPECT_TRUE(gif->InitBufferList(2, 3));
    EXPECT_EQ(gif->GetBufferCount(), 2);
    EXPECT_EQ(gif->Release(), 0);
}

// An encode buffer is held to the limit too: the C heap would hand out 4 GiB
// that the host's first write could never have.
TEST_F(LargeRequestTest, EncodeBuffersBeyondTheLimitAreRefused) {
    for (uint32_t size : {UINT32_MAX, 3500u << 20}) {
        SCOPED_TRACE(size);
        IEncodeBuffer* buffer = reinterpret_cast<IEncodeBuffer*>(uintptr_t{1});
        EXPECT_EQ(allocator->CreateEncodeBuffer(&buffer, size), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
    }
    IEncodeBuffer* small = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&small, 1u << 20), KRO_S_OK);
    EXPECT_EQ(small->Release(), 0);
}

// Run only in a 128 MiB child (memory_limit_test.cpp).
class SmallLimitTest : public kro_test::KindsTest {};

TEST_F(SmallLimitTest, HostSizedRequestsAreRefusedAsTheHeapRefusesThem) {
    if (kro::os::HeapLimit() >= (256u << 20)) GTEST_SKIP() << "256 MiB fit under this limit";
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateGifBuffer(&image), KRO_S_OK);
    auto* gif = static_cast<CZEMGifBuffer*>(image);
    gif->SetEffectMark(5, true);
    // 256 MiB of marks: the marks stay as they were, as when the heap refuses.
    gif->SetEffectMark(INT32_MAX - 1, true);
    EXPECT_EQ(gif->m_vecEffectMark.size(), 6u);
    EXPECT_TRUE(gif->m_vecEffectMark[5]);
    gif->SetEffectMark(7, true);
    EXPECT_EQ(gif->m_vecEffectMark.size(), 8u);
    EXPECT_EQ(gif->Release(), 0);

    IEncodeBuffer* buffer = reinterpret_cast<IEncodeBuffer*>(uintptr_t{1});
    EXPECT_EQ(allocator->CreateEncodeBuffer(&buffer, 200u << 20), BUFFER_E_CREATE_FAILED);
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace
