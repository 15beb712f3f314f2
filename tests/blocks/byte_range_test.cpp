// Byte-range copies the block store refuses. The ranges it copies are in
// tests/image/byte_ranges_test.cpp, with those of the other layers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "block_fixture.h"
#include "blocks/block_store.h"

namespace {

class ByteRangeTest : public kro_test::BlockTest {};

constexpr uint64_t kHuge = UINT64_MAX;

TEST_F(ByteRangeTest, RefusalsCopyNothing) {
    std::vector<uint8_t> host(64, 0xee);
    EXPECT_FALSE(kro::blocks::ReadBytes(*store, host.data(), 0, 10));  // empty store
    EXPECT_FALSE(kro::blocks::WriteBytes(*store, host.data(), 0, 10));

    ASSERT_TRUE(Allocate(100, 100, 3));  // 30000 bytes in one chunk
    EXPECT_FALSE(kro::blocks::ReadBytes(*store, nullptr, 0, 10));
    EXPECT_FALSE(kro::blocks::WriteBytes(*store, nullptr, 0, 10));
    for (int32_t offset : {-1, -30000, INT32_MIN, 30001, INT32_MAX}) {
        SCOPED_TRACE(offset);
        for (uint64_t length : {uint64_t{10}, kHuge}) {
            EXPECT_FALSE(kro::blocks::ReadBytes(*store, host.data(), offset, length));
            EXPECT_FALSE(kro::blocks::WriteBytes(*store, host.data(), offset, length));
        }
    }
    EXPECT_EQ(std::count(host.begin(), host.end(), 0xee), 64);
    const std::vector<uint8_t> image = ImageThroughRows();
    EXPECT_EQ(std::count(image.begin(), image.end(), 0), 30000);
}

}  // namespace
