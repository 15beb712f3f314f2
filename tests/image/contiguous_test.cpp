// Contiguous storage in process memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image_buffer.h"
#include "image_fixture.h"
#include "machine_memory.h"
#include "platform/fault.h"

using ::testing::HasSubstr;

namespace {

// Pins down how an ImageBuffer keeps Contiguous pixels: one zeroed block plus a row table whose
// entry r points r row lengths past m_pData. The tests allocate through Create or call Allocate on
// a bare buffer, then read the public fields back, including after a refused size and a failed row
// table. Where leftovers matter, a LiveObjects snapshot taken before the buffer exists is compared
// again after Release.
class ContiguousTest : public kro_test::ImageTest {};

TEST_F(ContiguousTest, OnePixel) {
    kro::ImageBuffer* buffer = Create(1, 1, 4);
    ASSERT_NE(buffer, nullptr);
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, buffer->m_pData);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    const auto* bytes = static_cast<const uint8_t*>(storage);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
    buffer->Unlock();
    EXPECT_EQ(buffer->GetStorage(), storage);
    buffer->Release();
}

TEST_F(ContiguousTest, RowTableAndBlockAnswers) {
    kro::ImageBuffer* buffer = Create(10, 10, 3);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetBlockSize(), 300);
    EXPECT_EQ(buffer->GetBlockCount(), 1);
    EXPECT_STREQ(buffer->GetMappingName(), L"");
    // A row is 10 x 3 = 30 bytes, so row 9 starts at 270 and ends at 300, the block size.
    for (int r = 0; r < 10; ++r) EXPECT_EQ(buffer->m_ppLines[r], buffer->m_pData + r * 30);
    buffer->Release();
}

TEST_F(ContiguousTest, BlockSizeIsTheLow32BitsOfTheProduct) {
    kro::ImageBuffer* buffer = Create(65536, 16384, 4);  // 4 GiB: low 32 bits are 0
    if (buffer == nullptr) {
        const std::string beyond = kro_test::BeyondThisMachine(4ull << 30);
        // A skip needs a stated reason; an empty one falls through to the assertion, which then
        // fails.
        if (!beyond.empty()) GTEST_SKIP() << beyond;
    }
    ASSERT_NE(buffer, nullptr) << "a 4 GiB reservation refused, which this machine can back";
    EXPECT_EQ(buffer->GetBlockSize(), 0);
    // The ull factors keep the offset, 4294705152, from overflowing 32-bit arithmetic.
    EXPECT_EQ(buffer->m_ppLines[16383], buffer->m_pData + 16383ull * 262144ull);
    buffer->m_ppLines[16383][262143] = 1;  // the last byte is inside the block
    buffer->Release();
}

TEST_F(ContiguousTest, ZeroWidthFailsWithDimensionsCleared) {
    auto* buffer = new kro::ImageBuffer();
    kro_test::LogCapture log;
    EXPECT_FALSE(buffer->Allocate(0, 10, 4, Contiguous));
    EXPECT_EQ(buffer->GetWidth(), 0);
    EXPECT_EQ(buffer->GetHeight(), 0);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], HasSubstr("[Allocate][Fail] 0 x 10 x 4, " + kro_test::Hex(buffer) + ", (0)"));
    buffer->Release();
}

TEST_F(ContiguousTest, RowTableFailureReleasesTheBlockSilently) {
    const auto before = kro_test::LiveObjects::Now();
    auto* buffer = new kro::ImageBuffer();
    // Armed after construction, because the constructor takes its two decode records from the same
    // heap seam and would use up the failure.
    kro::fault::FailNth(kro::fault::Op::Heap, 1);
    kro_test::LogCapture log;
    EXPECT_FALSE(buffer->Allocate(8, 8, 4, Contiguous));
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    EXPECT_TRUE(log.Lines().empty());
    buffer->Release();
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

TEST_F(ContiguousTest, ReallocationReplacesTheStorage) {
    const auto before = kro_test::LiveObjects::Now();
    kro::ImageBuffer* buffer = Create(8, 8, 4);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(buffer->Allocate(3, 5, 1, Contiguous));
    EXPECT_EQ(buffer->GetHeight(), 5);
    // Rows are now 3 x 1 = 3 bytes long, so row 4 starts at 12.
    EXPECT_EQ(buffer->m_ppLines[4], buffer->m_pData + 12);
    // One block more than at the start, not two: the 8 x 8 x 4 block has gone.
    EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + 1);
    buffer->Release();
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

}  // namespace
