// The chunk layout that follows from an image's size, and the sizes that
// have none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "block_fixture.h"
#include "log_capture.h"
#include "platform/fault.h"

using kro_test::BlockLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class LayoutTest : public kro_test::BlockTest {};

struct Layout {
    int32_t w, h, bpp;
    int32_t rowBytes, rowsPerChunk, chunkBytes, chunkCount, lastRows, lastBytes;
    // The page reservations the chunks are carved from, and their bytes:
    // every chunk but a region's last one takes its size rounded up to 4 KiB.
    int32_t regions;
    int64_t reservedBytes;
};

TEST_F(LayoutTest, ChunksRowTableAndRectangles) {
    const Layout layouts[] = {
        {1024, 1024, 4, 4096, 64, 262144, 16, 64, 262144, 1, 16 * 262144},
        // 65 chunks of 258048 bytes a region.
        {4000, 3000, 4, 16000, 16, 256000, 188, 8, 128000, 3, 185 * 258048 + 2 * 256000 + 128000},
        // 66 chunks of 253952 bytes a region.
        {4000, 3000, 3, 12000, 21, 252000, 143, 18, 216000, 3, 140 * 253952 + 2 * 252000 + 216000},
        {100, 100, 3, 300, 873, 261900, 1, 100, 30000, 1, 30000},
        {65536, 5, 4, 262144, 1, 262144, 5, 1, 262144, 1, 5 * 262144},
        // 64 full chunks fill a region; the last chunk has one of its own.
        {1024, 4160, 4, 4096, 64, 262144, 65, 64, 262144, 2, 65 * 262144},
        {1, 1, 1, 1, 262144, 262144, 1, 1, 1, 1, 1},
    };
    const int64_t beforeBytes = kro::fault::LiveBytes(kro::fault::Live::Pages);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(::testing::Message() << l.w << " x " << l.h << " x " << l.bpp);
        kro_test::LogCapture log;
        ASSERT_TRUE(Allocate(l.w, l.h, l.bpp));
        EXPECT_THAT(log.Lines(), IsEmpty());
        const KroBlockBuffer& s = *store;
        EXPECT_EQ(s.m_nWidth, l.w);
        EXPECT_EQ(s.m_nHeight, l.h);
        EXPECT_EQ(s.m_nBpp, l.bpp);
        EXPECT_EQ(s.m_nRowBytes, l.rowBytes);
        EXPECT_EQ(s.m_nRowsPerChunk, l.rowsPerChunk);
        EXPECT_EQ(s.m_nChunkBytes, l.chunkBytes);
        EXPECT_EQ(s.m_nChunkPixels, l.rowsPerChunk * l.w);
        EXPECT_EQ(s.m_nChunkCount, l.chunkCount);
        EXPECT_EQ(s.m_nLastChunkRows, l.lastRows);
        EXPECT_EQ(s.m_nLastChunkBytes, l.lastBytes);
        EXPECT_EQ(s.m_nLastChunkPixels, l.lastRows * l.w);
        EXPECT_EQ(s.m_llTotalBytes, int64_t{l.w} * l.h * l.bpp);
        EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + l.regions);
        EXPECT_EQ(kro::fault::LiveBytes(kro::fault::Live::Pages), beforeBytes + l.reservedBytes);

        for (int32_t i = 0; i < l.chunkCount; ++i) {
            const KroChunkRect& rect = s.m_pChunkRects[i];
            const bool last = i == l.chunkCount - 1;
            EXPECT_EQ(rect.x, 0);
            EXPECT_EQ(rect.y, static_cast<int16_t>(i * l.rowsPerChunk));
            EXPECT_EQ(rect.width, static_cast<int16_t>(l.w));
            EXPECT_EQ(rect.rows, last ? l.lastRows : l.rowsPerChunk);
        }
        // Every row sits whole inside its chunk, the rows of a chunk follow
        // each other, and nothing is shared between chunks.
        for (int32_t r = 0; r < l.h; ++r) {
            const int32_t chunk = r / l.rowsPerChunk;
            ASSERT_EQ(lines[r], s.m_ppChunks[chunk] + static_cast<size_t>(r % l.rowsPerChunk) * l.rowBytes)
                << "row " << r;
        }
        // Each chunk starts on a page boundary, and no two chunks overlap.
        std::vector<std::pair<const uint8_t*, int32_t>> chunks;
        for (int32_t i = 0; i < l.chunkCount; ++i) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s.m_ppChunks[i]) % 4096, 0u) << "chunk " << i;
            chunks.emplace_back(s.m_ppChunks[i], i == l.chunkCount - 1 ? l.lastBytes : l.chunkBytes);
        }
        std::sort(chunks.begin(), chunks.end());
        for (size_t i = 0; i + 1 < chunks.size(); ++i)
            EXPECT_LE(chunks[i].first + chunks[i].second, chunks[i + 1].first);
        // Pages start zero-filled; the last byte of the last chunk is reachable.
        const std::vector<uint8_t> image = ImageThroughRows();
        EXPECT_EQ(std::count(image.begin(), image.end(), 0), static_cast<long>(image.size()));
        lines[l.h - 1][l.rowBytes - 1] = 0xff;
    }
}

// Rectangles hold the low 16 bits of each value: first rows past 32767,
// row counts and widths past the int16 range wrap.
TEST_F(LayoutTest, RectanglesKeepTheLow16Bits) {
    struct Rect {
        int32_t chunk;
        int16_t y, width, rows;
    };
    struct Case {
        int32_t w, h, bpp;
        std::vector<Rect> rects;
    };
    const Case cases[] = {
        // 1024 rows per chunk, 40 chunks: chunk 32 starts at row 32768.
        {64, 40000, 4, {{31, 31744, 64, 1024}, {32, -32768, 64, 1024}, {39, -25600, 64, 64}}},
        // 262144 rows per chunk: every first row and full count wraps to 0.
        {1, 600000, 1, {{0, 0, 1, 0}, {1, 0, 1, 0}, {2, 0, 1, 10176}}},
        {1, 40000, 1, {{0, 0, 1, -25536}}},
        {40000, 7, 1, {{0, 0, -25536, 6}, {1, 6, -25536, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " x " << c.bpp);
        ASSERT_TRUE(Allocate(c.w, c.h, c.bpp));
        for (const Rect& r : c.rects) {
            SCOPED_TRACE(::testing::Message() << "chunk " << r.chunk);
            ASSERT_LT(r.chunk, store->m_nChunkCount);
            const KroChunkRect& rect = store->m_pChunkRects[r.chunk];
            EXPECT_EQ(rect.x, 0);
            EXPECT_EQ(rect.y, r.y);
            EXPECT_EQ(rect.width, r.width);
            EXPECT_EQ(rect.rows, r.rows);
        }
    }
}

TEST_F(LayoutTest, RowLongerThanAChunkHasNoLayout) {
    kro_test::LogCapture log;
    EXPECT_FALSE(Allocate(65537, 5, 4));
    EXPECT_THAT(log.Lines(), ElementsAre(BlockLine("[error] can not allocate chunk buffer")));
    EXPECT_EQ(lines, nullptr);
    EXPECT_EQ(store->m_ppChunks, nullptr);
    EXPECT_EQ(store->m_pChunkRects, nullptr);
    EXPECT_EQ(store->m_nRowBytes, 262148);
    EXPECT_EQ(store->m_nRowsPerChunk, 0);
    EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Pages), 0);
    EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Heap), 0);
}

TEST_F(LayoutTest, ZeroSizeFailsSilentlyAndReleasesWhatWasHeld) {
    const int32_t sizes[][3] = {{0, 10, 4}, {10, 0, 4}, {10, 10, 0}};
    for (const auto& size : sizes) {
        ASSERT_TRUE(Allocate(64, 64, 4));
        kro_test::LogCapture log;
        EXPECT_FALSE(Allocate(size[0], size[1], size[2]));
        EXPECT_THAT(log.Lines(), IsEmpty());
        EXPECT_EQ(lines, nullptr);
        EXPECT_EQ(store->m_ppChunks, nullptr);
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
        // The layout of the last real request stays.
        EXPECT_EQ(store->m_nWidth, 64);
    }
}

// Rows too long for the int32 fields and negative heights are refused before
// anything of the layout is stored.
TEST_F(LayoutTest, SizesTheFieldsCannotHoldAreRefused) {
    const int32_t sizes[][3] = {
        {-1, 5, 4},             // w x b is 2^34 - 4
        {INT32_MIN, 1, 1},      // w is 2^31
        {65536, 65536, 65536},  // w x b is 2^32
        {10, -5, 4},            // a negative height
        {10, INT32_MIN, 4},
    };
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size[0] << " x " << size[1] << " x " << size[2]);
        kro_test::LogCapture log;
        EXPECT_FALSE(Allocate(size[0], size[1], size[2]));
        EXPECT_THAT(log.Lines(), ElementsAre(BlockLine("[error] can not allocate chunk buffer")));
        EXPECT_EQ(lines, nullptr);
        EXPECT_EQ(store->m_nWidth, 0);
        EXPECT_EQ(store->m_nHeight, 0);
        EXPECT_EQ(store->m_llTotalBytes, 0);
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Pages), 0);
    }
}

// Heights near the int32 limit: the chunk count is the exact ceiling, where
// a single-precision quotient would lose the last row. The chunk array is
// made to fail so that nothing of these sizes is allocated.
TEST_F(LayoutTest, ChunkCountIsExactForHugeHeights) {
    struct Huge {
        int32_t w, h, bpp;
        int32_t chunkCount, lastRows;
        int64_t total;
    };
    const Huge sizes[] = {
        {65536, 16777217, 4, 16777217, 1, 262144LL * 16777217},
        {1, INT32_MAX, 1, 8192, 262143, INT32_MAX},
        {65536, INT32_MAX, 4, INT32_MAX, 1, 262144LL * INT32_MAX},
        {3, INT32_MAX, 1, 24577, 8191, 3LL * INT32_MAX},
    };
    for (const Huge& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h << " x " << s.bpp);
        kro::fault::FailNth(kro::fault::Op::Heap, 1);
        EXPECT_FALSE(Allocate(s.w, s.h, s.bpp));
        EXPECT_EQ(store->m_nChunkCount, s.chunkCount);
        EXPECT_EQ(store->m_nLastChunkRows, s.lastRows);
        EXPECT_EQ(int64_t{store->m_nRowsPerChunk} * (s.chunkCount - 1) + s.lastRows, s.h);
        EXPECT_EQ(store->m_llTotalBytes, s.total);
        EXPECT_EQ(lines, nullptr);
    }
}

}  // namespace
