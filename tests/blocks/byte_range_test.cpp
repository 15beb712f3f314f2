// Byte-range copies across chunks, checked against a flat model of the image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "block_fixture.h"

namespace {

class ByteRangeTest : public kro_test::BlockTest {};

// Index of the first byte where a and b differ, or -1; large images are
// compared without printing them.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
    return diff.first == a.end() ? -1 : static_cast<long>(diff.first - a.begin());
}

struct Range {
    const char* what;
    int32_t w, h, bpp;
    bool fromEnd;       // offset counted back from the end of the image
    int32_t offset;
    uint64_t length;
    uint64_t copied;    // what exists of the range
};

constexpr uint64_t kHuge = UINT64_MAX;

TEST_F(ByteRangeTest, RangesLandInImageOrder) {
    // 4000 x 3000 x 4: 187 chunks of 256000 bytes, the last of 128000.
    // 1024 x 1024 x 4: 16 full chunks, the image ending on a chunk boundary.
    const Range ranges[] = {
        {"head, middle and tail", 4000, 3000, 4, false, 255000, 300000, 300000},
        {"within one chunk", 4000, 3000, 4, false, 1000, 5000, 5000},
        {"one whole chunk", 4000, 3000, 4, false, 256000, 256000, 256000},
        {"ends on a chunk boundary", 4000, 3000, 4, false, 100, 255900, 255900},
        {"across one boundary", 4000, 3000, 4, false, 255990, 20, 20},
        {"the whole image", 4000, 3000, 4, false, 0, 48000000, 48000000},
        {"the last chunk", 4000, 3000, 4, true, 128000, 128000, 128000},
        {"past the end", 4000, 3000, 4, true, 10, 1000, 10},
        {"zero length", 4000, 3000, 4, false, 300000, 0, 0},
        {"offset at the end", 4000, 3000, 4, true, 0, 5, 0},
        {"length of 2^64 - 1", 4000, 3000, 4, false, 5, kHuge, 48000000 - 5},
        {"offset + length wraps", 4000, 3000, 4, false, 1000, kHuge - 500, 48000000 - 1000},
        {"to the end on a boundary", 1024, 1024, 4, true, 262144, kHuge, 262144},
        {"the last byte", 1024, 1024, 4, true, 1, 1, 1},
        {"offset at the end on a boundary", 1024, 1024, 4, true, 0, 10, 0},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(Allocate(r.w, r.h, r.bpp));
        const int64_t total = store->m_llTotalBytes;
        const int32_t offset = static_cast<int32_t>(r.fromEnd ? total - r.offset : r.offset);

        // The host's memory holds exactly the bytes that exist (one at the
        // least, to have an address), so that AddressSanitizer sees any copy
        // beyond them.
        const std::vector<uint8_t> src =
            kro_test::Pattern(std::max<uint64_t>(r.copied, 1), static_cast<unsigned>(offset));
        const auto srcEnd = src.begin() + static_cast<long>(r.copied);
        std::vector<uint8_t> model(static_cast<size_t>(total), 0);
        std::copy(src.begin(), srcEnd, model.begin() + offset);
        ASSERT_TRUE(kro::blocks::WriteBytes(*store, src.data(), offset, r.length));
        EXPECT_EQ(FirstDifference(ImageThroughRows(), model), -1);

        std::vector<uint8_t> dest(r.copied + 16, 0xee);
        ASSERT_TRUE(kro::blocks::ReadBytes(*store, dest.data(), offset, r.length));
        EXPECT_TRUE(std::equal(src.begin(), srcEnd, dest.begin()));
        EXPECT_EQ(std::count(dest.begin() + r.copied, dest.end(), 0xee), 16) << "written past the range";
    }
}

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
