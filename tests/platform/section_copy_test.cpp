// Bulk copies into file-mapped storage take their own way into the section
// (CopyIntoSection): the bytes must land exactly where a plain copy puts
// them, in untouched and touched pages, across chunks and across swaps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../image/image_fixture.h"
#include "platform/os.h"
#include "image/image_buffer.h"

namespace {

struct CopyCase {
    const char* name;
    int32_t kind;
    int32_t offset;
    uint64_t length;
    bool touchedFirst;  // every page written through Lock before the copy
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class SectionCopyTest : public kro_test::ImageTest, public ::testing::WithParamInterface<CopyCase> {};

// 1000 x 300 x 4: 1.2 MB; in chunks, 64 rows (256000 bytes) each.
constexpr int32_t kW = 1000, kH = 300, kBpp = 4;
constexpr uint64_t kBytes = static_cast<uint64_t>(kW) * kH * kBpp;

std::vector<uint8_t> Pattern(uint64_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    return bytes;
}

TEST_P(SectionCopyTest, LandsWhereAPlainCopyWould) {
    const CopyCase& c = GetParam();
    if (c.kind == Chunked) EnableChunks();
    IImageBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&buffer, kW, kH, kBpp, c.kind), KRO_S_OK);
    auto* image = static_cast<kro::ImageBuffer*>(buffer);
    std::vector<uint8_t> expected(kBytes, 0);
    if (c.touchedFirst) {
        std::vector<uint8_t> fill(kBytes, 0x3C);
        ASSERT_EQ(allocator->CopyImageData(&buffer, fill.data(), 0, kBytes, false), KRO_S_OK);
        expected = fill;
    }
    const std::vector<uint8_t> bytes = Pattern(c.length);
    ASSERT_EQ(allocator->CopyImageData(&buffer, const_cast<uint8_t*>(bytes.data()), c.offset, c.length, false),
              KRO_S_OK);
    const uint64_t copied = std::min<uint64_t>(c.length, kBytes - static_cast<uint64_t>(c.offset));
    std::memcpy(expected.data() + c.offset, bytes.data(), copied);

    // Through the storage the host locks: the view itself.
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(image->Lock(&storage, &w, &h));
    std::vector<uint8_t> seen(kBytes);
    if (c.kind == Contiguous) {
        std::memcpy(seen.data(), storage, kBytes);
    } else {
        for (int32_t r = 0; r < kH; ++r)
            std::memcpy(seen.data() + static_cast<uint64_t>(r) * kW * kBpp, static_cast<uint8_t**>(storage)[r],
                        static_cast<uint64_t>(kW) * kBpp);
    }
    image->Unlock();
    EXPECT_TRUE(seen == expected);

    // And after a swap cycle, through the section's next view.
    buffer->AddRef();
    buffer->Release();
    std::vector<uint8_t> back(kBytes, 0xFF);
    ASSERT_EQ(allocator->CopyImageData(&buffer, back.data(), 0, kBytes, true), KRO_S_OK);
    EXPECT_TRUE(back == expected);
    buffer->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SectionCopyTest,
    ::testing::Values(CopyCase{"WholeNew", Contiguous, 0, kBytes, false},
                      CopyCase{"UnalignedNew", Contiguous, 4097, 300001, false},
                      CopyCase{"PastTheEnd", Contiguous, static_cast<int32_t>(kBytes - 70000), 1u << 20, false},
                      CopyCase{"WholeTouched", Contiguous, 0, kBytes, true},
                      CopyCase{"UnalignedTouched", Contiguous, 4097, 300001, true},
                      CopyCase{"ChunksWholeNew", Chunked, 0, kBytes, false},
                      CopyCase{"ChunksAcrossBoundaries", Chunked, 255000, 600000, false},
                      CopyCase{"ChunksTouched", Chunked, 100, 700000, true}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
