// The allocator's bulk copy in and out of contiguous and chunked storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../blocks/byte_pattern.h"
#include "host_image.h"
#include "image/image_buffer.h"
#include "kinds_fixture.h"
#include "machine_memory.h"

namespace {

class CopyTest : public kro_test::KindsTest {
protected:
    KroStatus Copy(kro::ImageBuffer* buffer, uint8_t* host, int32_t offset, uint64_t length, bool out) {
        IImageBuffer* handle = buffer;
        return allocator->CopyImageData(&handle, host, offset, length, out);
    }
    // The storage in image order, read through the row table.
    static std::vector<uint8_t> Storage(kro::ImageBuffer* buffer) {
        const size_t rowBytes = static_cast<size_t>(buffer->m_nWidth) * buffer->m_nBpp;
        std::vector<uint8_t> bytes;
        for (int32_t r = 0; r < buffer->m_nHeight; ++r)
            bytes.insert(bytes.end(), buffer->m_ppLines[r], buffer->m_ppLines[r] + rowBytes);
        return bytes;
    }
};

constexpr uint64_t kHuge = UINT64_MAX;

// 4000 x 3000 x 4 chunked: 255000 is 15 x 16000 + 15000, so the range starts
// 1000 bytes before the end of row 15, the last row of chunk 0.
TEST_F(CopyTest, ChunkedRangeSeenThroughTheRowTable) {
    kro::ImageBuffer* buffer = Create(4000, 3000, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    const std::vector<uint8_t> in = kro_test::Pattern(300000, 3);
    ASSERT_EQ(Copy(buffer, const_cast<uint8_t*>(in.data()), 255000, in.size(), false), KRO_S_OK);
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(Copy(buffer, out.data(), 255000, out.size(), true), KRO_S_OK);
    EXPECT_TRUE(out == in);

    void* storage;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    auto** rows = static_cast<uint8_t**>(storage);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 1000, rows[15] + 15000));
    EXPECT_EQ(rows[16], buffer->m_BlockBuffer.m_ppChunks[1]);
    for (int r = 16; r < 34; ++r) {  // the remaining 299000 bytes: 18 rows and 11000 bytes
        const size_t at = 1000 + static_cast<size_t>(r - 16) * 16000;
        const size_t n = std::min<size_t>(16000, in.size() - at);
        ASSERT_TRUE(std::equal(in.begin() + at, in.begin() + at + n, rows[r])) << "row " << r;
    }
    EXPECT_EQ(std::count(rows[14], rows[14] + 16000, 0), 16000);
    EXPECT_EQ(std::count(rows[34] + 11000, rows[34] + 16000, 0), 5000);
    buffer->Unlock();
    buffer->Release();
}

TEST_F(CopyTest, OffsetsOutsideTheStorageCopyNothing) {
    for (int32_t kind : {Contiguous, Chunked}) {
        kro::ImageBuffer* buffer = Create(10, 10, 3, kind);  // 300 bytes
        ASSERT_NE(buffer, nullptr);
        std::vector<uint8_t> host(400, 0xee);
        for (int32_t offset : {-1, -300, INT32_MIN, 301, INT32_MAX}) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << ", offset " << offset);
            for (uint64_t length : {uint64_t{10}, uint64_t{400}, kHuge}) {
                EXPECT_EQ(Copy(buffer, host.data(), offset, length, true), E_POINTER);
                EXPECT_EQ(Copy(buffer, host.data(), offset, length, false), E_POINTER);
            }
        }
        EXPECT_EQ(std::count(host.begin(), host.end(), 0xee), 400);
        const std::vector<uint8_t> storage = Storage(buffer);
        EXPECT_EQ(std::count(storage.begin(), storage.end(), 0), 300);
        buffer->Release();
    }
}

TEST_F(CopyTest, RefusedWithoutCopying) {
    std::vector<uint8_t> host(64, 0xee);
    kro::ImageBuffer* contiguous = Create(4, 4, 4, Contiguous);
    ASSERT_NE(contiguous, nullptr);
    IImageBuffer* handle = contiguous;
    EXPECT_EQ(allocator->CopyImageData(&handle, nullptr, 0, 10, true), E_POINTER);
    EXPECT_EQ(allocator->CopyImageData(nullptr, host.data(), 0, 10, true), E_POINTER);
    IImageBuffer* none = nullptr;
    EXPECT_EQ(allocator->CopyImageData(&none, host.data(), 0, 10, true), E_POINTER);
    contiguous->Release();

    kro_test::HostImage foreign;
    IImageBuffer* foreignHandle = &foreign;
    EXPECT_EQ(allocator->CopyImageData(&foreignHandle, host.data(), 0, 10, true), E_POINTER);
    EXPECT_EQ(allocator->CopyImageData(&foreignHandle, host.data(), 0, 10, false), E_POINTER);
    EXPECT_EQ(foreign.calls, 0);

    // A frame buffer holds no pixels of its own; its members would be read as
    // an image buffer's.
    IImageBuffer* gif = nullptr;
    ASSERT_EQ(allocator->CreateGifBuffer(&gif), KRO_S_OK);
    EXPECT_EQ(allocator->CopyImageData(&gif, host.data(), 0, 10, true), E_POINTER);
    EXPECT_EQ(allocator->CopyImageData(&gif, host.data(), 0, 10, false), E_POINTER);
    gif->Release();

    kro::ImageBuffer* planar = Create(4, 4, 4, Planar);
    ASSERT_NE(planar, nullptr);
    EXPECT_EQ(Copy(planar, host.data(), 0, 10, true), E_POINTER);
    EXPECT_EQ(Copy(planar, host.data(), 0, 10, false), E_POINTER);
    EXPECT_EQ(std::count(planar->m_ppPlanes[0], planar->m_ppPlanes[0] + 16, 0), 16);
    planar->Release();

    // Buffers whose kind has no storage behind it.
    auto* empty = new kro::ImageBuffer();
    EXPECT_EQ(Copy(empty, host.data(), 0, 10, true), E_POINTER);
    empty->m_nStorageKind = Chunked;
    EXPECT_EQ(Copy(empty, host.data(), 0, 10, true), E_POINTER);
    empty->m_nStorageKind = 7;
    EXPECT_EQ(Copy(empty, host.data(), 0, 10, false), E_POINTER);
    empty->m_nStorageKind = Contiguous;
    empty->Release();
    EXPECT_EQ(std::count(host.begin(), host.end(), 0xee), 64);
}

// The offset stops at 2^31 - 1, the length does not: a byte past 2 GiB is
// reached by a range that starts at or below 2^31 - 1. 65536 x 32769 x 1 is
// 2^31 + 2^16 bytes, its last row wholly past 2 GiB; only the pages touched
// are ever backed.
TEST_F(CopyTest, BytesPast2GiBThroughARangeFromBelowIt) {
    struct Request {
        const char* what;
        bool mapped;
        int32_t kind;
    };
    const Request requests[] = {
        {"Contiguous", false, Contiguous},
        {"Chunked", false, Chunked},
        {"file-mapped Contiguous", true, Contiguous},
    };
    constexpr int32_t kWidth = 65536, kHeight = 32769;
    constexpr uint64_t kTotal = uint64_t{kWidth} * kHeight;
    constexpr uint64_t kLeft = kTotal - INT32_MAX;  // bytes from the highest offset on
    for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        IImageBuffer* image = nullptr;
        const KroStatus status =
            r.mapped ? allocator->CreateFileMappingImageBuffer(&image, kWidth, kHeight, 1, r.kind)
                     : allocator->CreateImageBuffer(&image, kWidth, kHeight, 1, r.kind);
        if (status != KRO_S_OK) {
            const std::string beyond = kro_test::BeyondThisMachine(
                kTotal, r.mapped ? kro_test::Backed::InSections : kro_test::Backed::InMemory);
            if (!beyond.empty()) GTEST_SKIP() << beyond;
        }
        ASSERT_EQ(status, KRO_S_OK) << kTotal << " bytes refused, which this machine can back";
        auto* buffer = static_cast<CZEMImageBuffer*>(image);
        ASSERT_EQ(buffer->m_nStorageKind, r.kind);
        // Byte b as the host sees it through Lock: the pixel base or the row table.
        auto at = [&](void* storage, uint64_t b) -> uint8_t& {
            if (r.kind == Contiguous) return static_cast<uint8_t*>(storage)[b];
            return static_cast<uint8_t**>(storage)[b / kWidth][b % kWidth];
        };

        // In: 102 bytes from 2^31 - 1 end at byte 2^31 + 100, row 32768, column 100.
        const std::vector<uint8_t> in = kro_test::Pattern(102, 5);
        ASSERT_EQ(
            allocator->CopyImageData(&image, const_cast<uint8_t*>(in.data()), INT32_MAX, in.size(), false),
            KRO_S_OK);
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(at(storage, INT32_MAX + i), in[i]) << i;
        EXPECT_EQ(at(storage, INT32_MAX + in.size()), 0);
        at(storage, kTotal - 1) = 0xA5;  // the last byte of the image
        buffer->Unlock();

        // Out: the longest range from 2^31 - 1 is shortened to what is left.
        std::vector<uint8_t> out(kLeft + 16, 0xee);
        ASSERT_EQ(allocator->CopyImageData(&image, out.data(), INT32_MAX, UINT64_MAX, true), KRO_S_OK);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        EXPECT_EQ(out[kLeft - 1], 0xA5);
        EXPECT_EQ(std::count(out.begin() + kLeft, out.end(), 0xee), 16) << "written past the image";
        buffer->Release();
    }
}

TEST_F(CopyTest, HolderOfTheLockMayCopy) {
    kro::ImageBuffer* buffer = Create(4, 4, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    const uint8_t in[4] = {1, 2, 3, 4};
    EXPECT_EQ(Copy(buffer, const_cast<uint8_t*>(in), 60, 4, false), KRO_S_OK);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t**>(storage)[3] + 12, in, 4), 0);
    buffer->Unlock();
    buffer->Release();
}

}  // namespace
