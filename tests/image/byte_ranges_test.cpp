// Byte ranges copied in and out at every layer that copies them: the block
// store's own ReadBytes and WriteBytes, and the allocator's CopyImageData on
// contiguous and chunked storage, in process memory and in file mappings
// (which take their own way into the section). One table of ranges over the
// layers, each checked against a flat model of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../blocks/byte_pattern.h"
#include "KroBlockBuffer.h"
#include "blocks/block_store.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/heap.h"

namespace {

constexpr uint64_t kHuge = UINT64_MAX;

// Index of the first byte where a and b differ, or -1; large images are
// compared without printing them.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
    return diff.first == a.end() ? -1 : static_cast<long>(diff.first - a.begin());
}

// The storage of one layer, w x h x 4.
class Storage {
public:
    virtual ~Storage() = default;
    virtual bool Write(const uint8_t* pSrc, int32_t nOffset, uint64_t nLength) = 0;
    virtual bool Read(uint8_t* pDest, int32_t nOffset, uint64_t nLength) = 0;
    // The whole image in image order, as the host reaches it.
    virtual std::vector<uint8_t> Image() = 0;
    // The release that leaves one reference: a file mapping's view goes, and
    // the next copy reaches the section through a new one.
    virtual void SwapCycle() {}
};

class BlockStorage final : public Storage {
public:
    bool Allocate(int32_t w, int32_t h) { return kro::blocks::AllocateChunks(m_store, w, h, 4, &m_lines); }
    ~BlockStorage() override { kro::DeleteArray(m_lines); }
    bool Write(const uint8_t* pSrc, int32_t nOffset, uint64_t nLength) override {
        return kro::blocks::WriteBytes(m_store, pSrc, nOffset, nLength);
    }
    bool Read(uint8_t* pDest, int32_t nOffset, uint64_t nLength) override {
        return kro::blocks::ReadBytes(m_store, pDest, nOffset, nLength);
    }
    std::vector<uint8_t> Image() override {
        std::vector<uint8_t> image;
        image.reserve(static_cast<size_t>(m_store.m_llTotalBytes));
        for (int32_t r = 0; r < m_store.m_nHeight; ++r)
            image.insert(image.end(), m_lines[r], m_lines[r] + m_store.m_nRowBytes);
        return image;
    }

private:
    KroBlockBuffer m_store;
    uint8_t** m_lines = nullptr;
};

// An image buffer reached through the allocator's CopyImageData.
class BufferStorage final : public Storage {
public:
    BufferStorage(IBufferAllocator* allocator, IImageBuffer* buffer)
        : m_allocator(allocator), m_buffer(buffer) {}
    ~BufferStorage() override { m_buffer->Release(); }
    bool Write(const uint8_t* pSrc, int32_t nOffset, uint64_t nLength) override {
        return m_allocator->CopyImageData(&m_buffer, const_cast<uint8_t*>(pSrc), nOffset, nLength, false) ==
               KRO_S_OK;
    }
    bool Read(uint8_t* pDest, int32_t nOffset, uint64_t nLength) override {
        return m_allocator->CopyImageData(&m_buffer, pDest, nOffset, nLength, true) == KRO_S_OK;
    }
    // Through the storage the host locks: the pixel base or the row table.
    std::vector<uint8_t> Image() override {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        if (!m_buffer->Lock(&storage, &w, &h)) return {};
        const size_t rowBytes = static_cast<size_t>(w) * 4;
        std::vector<uint8_t> image(rowBytes * h);
        const bool rows = static_cast<kro::ImageBuffer*>(m_buffer)->m_nStorageKind == Chunked;
        for (int32_t r = 0; r < h; ++r) {
            const uint8_t* row =
                rows ? static_cast<uint8_t**>(storage)[r] : static_cast<uint8_t*>(storage) + r * rowBytes;
            std::memcpy(image.data() + r * rowBytes, row, rowBytes);
        }
        m_buffer->Unlock();
        return image;
    }
    void SwapCycle() override {
        m_buffer->AddRef();
        m_buffer->Release();
    }

private:
    IBufferAllocator* m_allocator;
    IImageBuffer* m_buffer;
};

struct Layer {
    const char* name;
    bool fileMapped;
    int32_t kind;  // of an image buffer; -1 for the block store on its own
};

void PrintTo(const Layer& layer, std::ostream* os) { *os << layer.name; }

struct Range {
    const char* what;
    int32_t w, h;  // 4 bytes per pixel
    bool fromEnd;  // offset counted back from the end of the image
    int32_t offset;
    uint64_t length;
    uint64_t copied;    // what exists of the range
    bool touchedFirst;  // every byte written before the range
};

// 4000 x 40 x 4: chunks of 256000, 256000 and 128000 bytes, the boundaries
// of any 4000-pixel-wide image: whole chunks of 64 rows and a shorter last.
// 1024 x 1024 x 4: 16 full chunks, the image ending on a chunk boundary.
// 1000 x 300 x 4: 1.2 MB, chunks of 64 rows (256000 bytes).
const Range kRanges[] = {
    {"head, middle and tail", 4000, 40, false, 255000, 300000, 300000, false},
    {"within one chunk", 4000, 40, false, 1000, 5000, 5000, false},
    {"one whole chunk", 4000, 40, false, 256000, 256000, 256000, false},
    {"ends on a chunk boundary", 4000, 40, false, 100, 255900, 255900, false},
    {"ends on a chunk boundary, later start", 4000, 40, false, 1000, 255000, 255000, false},
    {"across one boundary", 4000, 40, false, 255990, 20, 20, false},
    {"the whole image", 4000, 40, false, 0, 640000, 640000, false},
    {"the last chunk", 4000, 40, true, 128000, 128000, 128000, false},
    {"past the end", 4000, 40, true, 10, 1000, 10, false},
    {"past the end, from the last chunk", 4000, 40, false, 639990, 100, 10, false},
    {"zero length", 4000, 40, false, 300000, 0, 0, false},
    {"zero length, inside the first chunk", 4000, 40, false, 12345, 0, 0, false},
    {"offset at the end", 4000, 40, true, 0, 5, 0, false},
    {"length of 2^64 - 1", 4000, 40, false, 5, kHuge, 640000 - 5, false},
    {"length of 2^64 - 1, odd offset", 4000, 40, false, 7, kHuge, 640000 - 7, false},
    {"offset + length wraps", 4000, 40, false, 1000, kHuge - 500, 640000 - 1000, false},
    {"offset + length wraps in the last chunk", 4000, 40, false, 600000, kHuge - 100, 40000, false},
    {"to the end on a boundary", 1024, 1024, true, 262144, kHuge, 262144, false},
    {"the last byte", 1024, 1024, true, 1, 1, 1, false},
    {"offset at the end on a boundary", 1024, 1024, true, 0, 10, 0, false},
    {"whole, untouched", 1000, 300, false, 0, 1200000, 1200000, false},
    {"unaligned, untouched", 1000, 300, false, 4097, 300001, 300001, false},
    {"past the end, 1 MiB", 1000, 300, true, 70000, 1u << 20, 70000, false},
    {"across chunk boundaries", 1000, 300, false, 255000, 600000, 600000, false},
    {"whole, touched", 1000, 300, false, 0, 1200000, 1200000, true},
    {"unaligned, touched", 1000, 300, false, 4097, 300001, 300001, true},
    {"across chunks, touched", 1000, 300, false, 100, 700000, 700000, true},
};

class ByteRangesTest : public kro_test::ImageTest, public ::testing::WithParamInterface<Layer> {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        EnableChunks();
        before = kro_test::LiveObjects::Now();
    }
    void TearDown() override {
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
        ImageTest::TearDown();
    }
    std::unique_ptr<Storage> Make(int32_t w, int32_t h) {
        const Layer& layer = GetParam();
        if (layer.kind < 0) {
            auto store = std::make_unique<BlockStorage>();
            if (!store->Allocate(w, h)) return nullptr;
            return store;
        }
        IImageBuffer* buffer = nullptr;
        const KroStatus status = layer.fileMapped
                                     ? allocator->CreateFileMappingImageBuffer(&buffer, w, h, 4, layer.kind)
                                     : allocator->CreateImageBuffer(&buffer, w, h, 4, layer.kind);
        if (status != KRO_S_OK) return nullptr;
        auto storage = std::make_unique<BufferStorage>(allocator, buffer);
        EXPECT_EQ(static_cast<kro::ImageBuffer*>(buffer)->m_nStorageKind, layer.kind);
        return storage;
    }
    kro_test::LiveObjects before{};
};

TEST_P(ByteRangesTest, LandInImageOrder) {
    for (const Range& r : kRanges) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<Storage> storage = Make(r.w, r.h);
        ASSERT_NE(storage, nullptr);
        const size_t total = static_cast<size_t>(r.w) * r.h * 4;
        const int32_t offset = static_cast<int32_t>(r.fromEnd ? total - r.offset : r.offset);
        std::vector<uint8_t> model(total, 0);
        if (r.touchedFirst) {
            model.assign(total, 0x3C);
            ASSERT_TRUE(storage->Write(model.data(), 0, total));
        }

        // The host's memory holds exactly the bytes that exist (one at the
        // least, to have an address), so that AddressSanitizer sees any copy
        // beyond them.
        const std::vector<uint8_t> src =
            kro_test::Pattern(std::max<uint64_t>(r.copied, 1), static_cast<unsigned>(offset));
        const auto srcEnd = src.begin() + static_cast<long>(r.copied);
        std::copy(src.begin(), srcEnd, model.begin() + std::min<size_t>(offset, total));
        ASSERT_TRUE(storage->Write(src.data(), offset, r.length));
        EXPECT_EQ(FirstDifference(storage->Image(), model), -1);

        std::vector<uint8_t> dest(r.copied + 16, 0xee);
        ASSERT_TRUE(storage->Read(dest.data(), offset, r.length));
        EXPECT_TRUE(std::equal(src.begin(), srcEnd, dest.begin()));
        EXPECT_EQ(std::count(dest.begin() + r.copied, dest.end(), 0xee), 16) << "written past the range";

        storage->SwapCycle();
        std::vector<uint8_t> back(total, 0xFF);
        ASSERT_TRUE(storage->Read(back.data(), 0, total));
        EXPECT_EQ(FirstDifference(back, model), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, ByteRangesTest,
                         ::testing::Values(Layer{"BlockStore", false, -1},
                                           Layer{"Contiguous", false, Contiguous},
                                           Layer{"Chunked", false, Chunked},
                                           Layer{"FileMappedContiguous", true, Contiguous},
                                           Layer{"FileMappedChunked", true, Chunked}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
