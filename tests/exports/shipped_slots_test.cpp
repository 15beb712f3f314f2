// The shipped library, loaded as a host loads it, driven through the slots a
// host calls beyond the basic ones: file-mapped buffers, bulk copy, frame
// buffers, the decode records and the dumps. Every call goes through the
// loaded library's slot tables; members are read at the declared offsets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "library_state.h"
#include "loader.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "trace_sink.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

using CreateFn = IBufferAllocator* (*)();
using DeleteFn = void (*)(IBufferAllocator*);

class ShippedSlotsTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        ASSERT_TRUE(library.Loaded()) << library.Error();
        create = reinterpret_cast<CreateFn>(library.Find("CreateKroBufferAllocator"));
        destroy = reinterpret_cast<DeleteFn>(library.Find("DeleteKroBufferAllocator"));
        ASSERT_NE(create, nullptr);
        ASSERT_NE(destroy, nullptr);
        allocator = create();
        ASSERT_NE(allocator, nullptr);
    }
    void TearDown() override {
        if (destroy != nullptr) destroy(allocator);
        // The test program's own copy of the library counts its calls; the
        // shipped one has no such seam, so these stay 0 when every call
        // reached the shipped library.
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Heap), 0);
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Pages), 0);
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Section), 0);
        LibraryTest::TearDown();
    }

    // A w x h x bpp contiguous buffer of slot 0 holding bytes.
    CZEMImageBuffer* Holding(int32_t w, int32_t h, int32_t bpp, const std::vector<uint8_t>& bytes) {
        IImageBuffer* image = nullptr;
        if (allocator->CreateImageBuffer(&image, w, h, bpp, Contiguous) != KRO_S_OK) return nullptr;
        void* storage = nullptr;
        int32_t lw = 0, lh = 0;
        if (image->Lock(&storage, &lw, &lh)) {
            std::memcpy(storage, bytes.data(), bytes.size());
            image->Unlock();
        }
        return static_cast<CZEMImageBuffer*>(image);
    }

    kro_test::Library library{KRO_LIBRARY_FILE};
    CreateFn create = nullptr;
    DeleteFn destroy = nullptr;
    IBufferAllocator* allocator = nullptr;
};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

// Slots 1 and 3: a file-mapped buffer takes bytes by bulk copy, is swapped
// out when one reference remains and gives them back by bulk copy.
TEST_F(ShippedSlotsTest, FileMappedBufferThroughBulkCopy) {
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&image, 64, 32, 4, Contiguous), KRO_S_OK);
    auto* buffer = static_cast<CZEMImageBuffer*>(image);
    ASSERT_NE(buffer->GetMappingName(), nullptr);
    EXPECT_THAT(kro_test::Narrow(buffer->GetMappingName()), StartsWith("CZEMImageBufferFMObject-pid"));
    EXPECT_NE(buffer->m_hFileMapping, nullptr);
    EXPECT_EQ(buffer->m_pData, buffer->m_pMapView);

    std::vector<uint8_t> in = Pattern(5000);
    EXPECT_EQ(allocator->CopyImageData(&image, in.data(), 300, in.size(), false), KRO_S_OK);
    EXPECT_EQ(image->AddRef(), 2);
    EXPECT_EQ(image->Release(), 1);
    EXPECT_EQ(buffer->m_pMapView, nullptr);  // swapped out
    EXPECT_EQ(buffer->m_pData, nullptr);

    std::vector<uint8_t> out(in.size());
    EXPECT_EQ(allocator->CopyImageData(&image, out.data(), 300, out.size(), true), KRO_S_OK);
    EXPECT_EQ(out, in);
    EXPECT_NE(buffer->m_pMapView, nullptr);  // swapped in by the copy
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(image->Lock(&storage, &w, &h));
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(storage) + 300, in.data(), in.size()), 0);
    image->Unlock();
    EXPECT_EQ(allocator->CopyImageData(nullptr, out.data(), 0, 1, true), E_POINTER);
    EXPECT_EQ(image->Release(), 0);
}

// Slot 4: a frame buffer holding an image hands out the image's pixels and
// releases it with itself when asked to.
TEST_F(ShippedSlotsTest, FrameBufferHandsOutItsEntry) {
    CZEMImageBuffer* frame = Holding(3, 2, 4, Pattern(24));
    ASSERT_NE(frame, nullptr);
    IImageBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateGifBuffer(&buffer), KRO_S_OK);
    auto* gif = static_cast<CZEMGifBuffer*>(buffer);
    ASSERT_TRUE(gif->InitBufferList(1, 1));
    ASSERT_TRUE(gif->SetBufferList(0, frame, false, false, true));
    gif->SetReleaseBuffer(true);
    EXPECT_EQ(gif->GetBufferCount(), 1);
    EXPECT_EQ(gif->GetWidth(), 3);
    EXPECT_EQ(gif->GetHeight(), 2);
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, frame->m_pData);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_TRUE(gif->Unlock());
    EXPECT_FALSE(gif->Lock(&storage, &w, &h));  // nothing new to hand out
    EXPECT_EQ(frame->m_lRefCount, 2);
    EXPECT_EQ(gif->Release(), 0);
    EXPECT_EQ(frame->m_lRefCount, 1);
    EXPECT_EQ(frame->Release(), 0);
}

// Slots 10 and 14 copy the host's records into the buffer's own.
TEST_F(ShippedSlotsTest, DecodeRecordsAreCopiedIn) {
    CZEMImageBuffer* buffer = Holding(2, 2, 1, Pattern(4));
    ASSERT_NE(buffer, nullptr);
    DecodeInfo info;
    info.m_nInfoA = 11;
    info.m_bDecodeFlag = false;
    info.m_dInfoF = 2.5;
    info.m_vecListB = {7, 8, 9};
    info.m_nDecodeValue = 42;
    info.m_aMatrix[2][1] = -6;
    buffer->SetDecodeInfo(&info);
    EXPECT_FALSE(buffer->GetDecodeInfoFlag());
    EXPECT_EQ(buffer->GetDecodeInfoValue(), 42);
    ASSERT_NE(buffer->m_pDecodeInfo, nullptr);
    EXPECT_EQ(buffer->m_pDecodeInfo->m_nInfoA, 11);
    EXPECT_EQ(buffer->m_pDecodeInfo->m_dInfoF, 2.5);
    EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListB, (std::vector<int64_t>{7, 8, 9}));
    EXPECT_EQ(buffer->m_pDecodeInfo->m_aMatrix[2][1], -6);

    uint8_t make[] = {'K', 'r', 'o', 'A', 0};
    RawDecodeParams raw{};
    raw.m_nRawSrcType = 3;
    raw.m_fScale[3] = 0.5f;
    raw.m_nInterpolateType = 2;
    raw.m_pMake = make;
    raw.m_nMakeLength = sizeof(make);
    buffer->SetRawDecodeParams(&raw);
    const RawDecodeParams* own = buffer->m_pRawDecodeParams;
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->m_nRawSrcType, 3);
    EXPECT_EQ(own->m_fScale[3], 0.5f);
    EXPECT_EQ(own->m_nInterpolateType, 2);
    ASSERT_EQ(own->m_nMakeLength, 5);
    ASSERT_NE(own->m_pMake, nullptr);
    EXPECT_NE(own->m_pMake, make);  // a copy, not the host's array
    EXPECT_EQ(std::memcmp(own->m_pMake, make, sizeof(make)), 0);
    EXPECT_EQ(own->m_pModel, nullptr);
    EXPECT_EQ(buffer->Release(), 0);
}

// Slots 13 and 19: every byte to the debug log, the image to a bitmap file.
TEST_F(ShippedSlotsTest, DumpsToTheLogAndToAFile) {
    CZEMImageBuffer* buffer = Holding(2, 1, 1, {0xAB, 0x05});
    ASSERT_NE(buffer, nullptr);
    kro_test::LogCapture log;
    buffer->DumpPixels();
    EXPECT_THAT(log.Lines(),
                ElementsAre(EndsWith("[CZEMImageBuffer][0][0] ab"), EndsWith("[CZEMImageBuffer][1][0] 5")));

    namespace fs = std::filesystem;
    const fs::path path =
        fs::temp_directory_path() / ("kro-shipped-dump-" + std::to_string(kro::os::ProcessId()) + ".bmp");
    ASSERT_TRUE(buffer->DumpToFile(path.string().c_str()));
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    file.close();
    std::error_code ignored;
    fs::remove(path, ignored);
    // 1078 bytes of headers and grey palette, then the one row padded to 4.
    ASSERT_EQ(bytes.size(), 1082u);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(bytes[10], 0x36);  // pixel offset 1078 = 0x436
    EXPECT_EQ(bytes[11], 0x04);
    EXPECT_EQ(bytes[54 + 4 * 200], 200);  // palette entry 200 is grey 200
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0xAB, 0x05, 0, 0}));
    EXPECT_EQ(buffer->Release(), 0);
}

}  // namespace
