// Chunked storage through the allocator: the row table, the block answers,
// the messages and every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "kinds_fixture.h"

using kro_test::Hex;
using kro_test::kImageTag;
using ::testing::ElementsAreArray;

namespace {

// Tests on this fixture expect the storage kind they ask for, so the chunk switch has to be on
// before Create; SwitchOffTest below shows what the same request yields without it.
class ChunkedTest : public kro_test::KindsTest {};

// Every row is filled before any is read back, so a row that shared bytes with a later one would
// have lost its value by then. The fill runs from 1 to 251: it is never 0, so an unwritten row
// shows, and neighbouring rows always differ.
TEST_F(ChunkedTest, LockHandsOutRowsThatNeverOverlap) {
    kro_test::LogCapture log;
    kro::ImageBuffer* buffer = Create(4000, 3000, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->m_nStorageKind, Chunked);
    EXPECT_THAT(log.Lines(),
                ElementsAreArray({kImageTag + "[  ctor  ] m_lRefCount=001, " + Hex(buffer),
                                  kImageTag + "[Allocate][chunk] m_lRefCount=001, " + Hex(buffer) + ", (" +
                                      Hex(buffer->m_ppLines) + "), (w,h,bpp)=(4000,3000,4)"}));
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, buffer->m_ppLines);
    EXPECT_EQ(w, 4000);
    EXPECT_EQ(h, 3000);
    auto** rows = static_cast<uint8_t**>(storage);
    for (int r = 0; r < 3000; ++r) std::fill(rows[r], rows[r] + 16000, static_cast<uint8_t>(r % 251 + 1));
    buffer->Unlock();
    // The row table outlives the lock: GetStorage answers the same pointer after Unlock.
    EXPECT_EQ(buffer->GetStorage(), storage);

    // Read back in image order, independently of the table.
    std::vector<uint8_t> image(48000000);
    // CopyImageData takes the address of an interface pointer, and an ImageBuffer** does not
    // convert to IImageBuffer**, hence the second variable. It holds no reference of its own.
    IImageBuffer* handle = buffer;
    ASSERT_EQ(allocator->CopyImageData(&handle, image.data(), 0, image.size(), true), KRO_S_OK);
    for (int r = 0; r < 3000; ++r) {
        const auto row = image.begin() + r * 16000;
        ASSERT_EQ(std::count(row, row + 16000, static_cast<uint8_t>(r % 251 + 1)), 16000) << "row " << r;
    }
    EXPECT_EQ(buffer->Release(), 0);
}

// Chunks hold whole rows, up to 262144 bytes. For 4000 x 3000 x 4 a row is 16000 bytes, so 16 rows
// fit (256000 bytes) and 3000 rows need 188 chunks. For 100 x 100 x 3, 873 rows of 300 bytes would
// fit, which gives 261900 although only 100 exist.
TEST_F(ChunkedTest, BlockAnswers) {
    struct Answers {
        int32_t w, h, bpp, count, size;
    };
    // A single chunk still reports the size of a full one.
    const Answers answers[] = {
        {4000, 3000, 4, 188, 256000}, {100, 100, 3, 1, 261900}, {65536, 5, 4, 5, 262144}};
    for (const Answers& a : answers) {
        kro::ImageBuffer* buffer = Create(a.w, a.h, a.bpp, Chunked);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetBlockCount(), a.count);
        EXPECT_EQ(buffer->GetBlockSize(), a.size);
        ASSERT_NE(buffer->GetMappingName(), nullptr);
        EXPECT_STREQ(buffer->GetMappingName(), L"");
        buffer->Release();
    }
}

struct ChunkFailure {
    const char* what;
    int32_t w, h, bpp;
    kro::fault::Op op;
    int nth;  // 0: no injected failure; for Op::Heap counted from the first allocation of the branch
    // What is logged between the constructor's line and the [Fail] line, in order; empty where the
    // request fails without a word from the store.
    std::vector<std::string> storeMessages;
};

TEST_F(ChunkedTest, FailuresReportCreateFailedAndLeaveNothing) {
    using kro::fault::Op;
    const std::string giveUp = kImageTag + "[error] can not allocate chunk buffer";
    // 65537 x 4 is 262148 bytes, 4 more than a chunk can hold. In the two Op::Pages rows the first
    // reservation succeeds and the second fails, so the chunks already reserved must be given back
    // too; 1024 x 4160 x 4 makes 65 chunks, which leaves just the last for the second reservation.
    const ChunkFailure failures[] = {
        {"zero width", 0, 10, 4, Op::Heap, 0, {}},
        {"zero bytes per pixel", 10, 10, 0, Op::Heap, 0, {}},
        {"row longer than a chunk", 65537, 5, 4, Op::Heap, 0, {giveUp}},
        {"chunk array", 4000, 3000, 4, Op::Heap, 1, {giveUp}},
        {"rectangle array", 4000, 3000, 4, Op::Heap, 2, {giveUp}},
        {"row table", 4000, 3000, 4, Op::Heap, 3, {giveUp}},
        // Chunks are reserved 65 at a time for this size, 64 for 1024 x 4160 x 4.
        {"chunk 65", 4000, 3000, 4, Op::Pages, 2, {kImageTag + "[error] bad allocate chunk 65", giveUp}},
        {"last chunk", 1024, 4160, 4, Op::Pages, 2, {kImageTag + "[error] bad allocate chunk last", giveUp}},
    };
    const int heapBefore = HeapCallsBeforeStorage();
    const auto before = kro_test::LiveObjects::Now();
    for (const ChunkFailure& f : failures) {
        SCOPED_TRACE(f.what);
        kro::fault::Reset();
        // The heap calls made before the storage branch are added, so nth 3 means the row table
        // whatever the buffer object itself allocates.
        if (f.nth != 0) kro::fault::FailNth(f.op, f.op == Op::Heap ? heapBefore + f.nth : f.nth);
        kro_test::LogCapture log;
        // A non-null marker, never dereferenced: only a call that writes null on failure passes
        // the check below.
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, f.w, f.h, f.bpp, Chunked), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const std::vector<std::string> lines = log.Lines();
        // The object is already gone and the out pointer is null, so its address can only come
        // from the log.
        const std::string self = kro_test::CtorAddress(lines);
        std::vector<std::string> expected{kImageTag + "[  ctor  ] m_lRefCount=001, " + self};
        expected.insert(expected.end(), f.storeMessages.begin(), f.storeMessages.end());
        expected.push_back(kImageTag + "[Allocate][chunk][Fail] m_lRefCount=001, " + self +
                           ", (0), (w,h,bpp)=(0,0,0)");
        expected.push_back(kImageTag + "[  dtor  ] m_lRefCount=-01, " + self);
        EXPECT_THAT(lines, ElementsAreArray(expected));
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    }
}

TEST_F(ChunkedTest, ReallocationReleasesTheEarlierStorage) {
    const auto before = kro_test::LiveObjects::Now();
    kro::ImageBuffer* buffer = Create(8, 8, 4, Contiguous);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(buffer->Allocate(1024, 1024, 4, Chunked));
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + 1);  // 16 chunks, one reservation
    ASSERT_TRUE(buffer->Allocate(8, 8, 4, Contiguous));
    EXPECT_EQ(buffer->m_BlockBuffer.m_ppChunks, nullptr);
    EXPECT_EQ(buffer->m_ppLines[7], buffer->m_pData + 7 * 32);
    // The contiguous pixels take one page block as well, so the count stays at one more than
    // before only if the chunk reservation was given back.
    EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + 1);

    // A failed request shows the dimensions the buffer had, then clears them.
    kro_test::LogCapture log;
    // A failed Allocate does not keep the earlier image: the 8 x 8 storage is gone as well.
    EXPECT_FALSE(buffer->Allocate(65537, 5, 4, Chunked));
    EXPECT_THAT(log.Matching("[Allocate][chunk][Fail]"),
                ElementsAreArray({kImageTag + "[Allocate][chunk][Fail] m_lRefCount=001, " + Hex(buffer) +
                                  ", (0), (w,h,bpp)=(8,8,4)"}));
    EXPECT_EQ(buffer->GetWidth(), 0);
    EXPECT_EQ(buffer->GetHeight(), 0);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    // The buffer object is still alive here, so this compares its storage alone.
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    buffer->Release();
}

// With the switch off the host's kind is not passed on.
class SwitchOffTest : public kro_test::ImageTest {};

TEST_F(SwitchOffTest, ChunkedAndPlanarRequestsAreContiguous) {
    for (int32_t kind : {Chunked, Planar}) {
        kro::ImageBuffer* buffer = Create(4, 2, 4, kind);
        ASSERT_NE(buffer, nullptr);
        // The call succeeds with another kind than the one requested, so a caller must look at the
        // kind before reading the storage as a row table.
        EXPECT_EQ(buffer->m_nStorageKind, Contiguous);
        EXPECT_NE(buffer->m_pData, nullptr);
        EXPECT_EQ(buffer->m_ppPlanes, nullptr);
        EXPECT_EQ(buffer->m_BlockBuffer.m_ppChunks, nullptr);
        buffer->Release();
    }
}

}  // namespace
