// Requests sized by a careless host far beyond what the machine could back.
// Each must fail with its status and messages, leaving nothing behind and
// without touching the memory it could not have: run by
// memory_limit_test.cpp in a child process held to 3 GiB, where touching
// that memory gets the process killed. Not registered with ctest on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "animation/frame_buffer.h"
#include "tests/image/kinds_fixture.h"

namespace {

using ::testing::IsEmpty;
using ::testing::Not;

class LargeRequestTest : public kro_test::KindsTest {};

struct Request {
    const char* name;
    bool fileMapped;
    int32_t w, h, bpp, kind;
    const char* message;  // a line the failure writes, or "" for none of its own
};

// The row table alone would take 16 GiB (8 bytes per row); four planes of
// 46341 x 46341 bytes 8 GiB, each under 3 GiB.
const Request kRequests[] = {
    {"contiguous", false, 1, INT32_MAX, 1, Contiguous, ""},
    {"chunked", false, 1, INT32_MAX, 1, Chunked, "[error] can not allocate chunk buffer"},
    {"planar, one byte", false, 1, INT32_MAX, 1, Planar, "[Allocate][Planar] unsupported BPP 1"},
    {"planar, three planes", false, 1, INT32_MAX, 3, Planar,
     "[Allocate][Planar][Fail] m_lRefCount=001"},
    {"planar 46341", false, 46341, 46341, 4, Planar, "[Allocate][Planar][Fail] m_lRefCount=001"},
    {"file-mapped contiguous", true, 1, INT32_MAX, 1, Contiguous,
     "[FileMappingAllocate][Fail] 1 x 2147483647 x 1"},
    {"file-mapped chunked", true, 1, INT32_MAX, 1, Chunked, "[error] can not allocate file map chunk"},
    {"file-mapped planar 46341", true, 46341, 46341, 4, Planar,
     "[Allocate][Planar][Fail] m_lRefCount=001"},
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
        if (*r.message != '\0') EXPECT_THAT(log.Matching(r.message), Not(IsEmpty()));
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

}  // namespace
