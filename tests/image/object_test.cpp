// The image buffer object: its messages, reference counting, locking and
// the accessors of a buffer without storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "image_fixture.h"
#include "platform/fault.h"
#include "release_race.h"
#include "image/image_buffer.h"

using ::testing::ElementsAre;
using kro_test::Hex;

namespace {

class ImageObjectTest : public kro_test::ImageTest {};

TEST_F(ImageObjectTest, BufferWithoutStorage) {
    auto* buffer = new kro::ImageBuffer();
    EXPECT_EQ(buffer->GetWidth(), 0);
    EXPECT_EQ(buffer->GetHeight(), 0);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);
    EXPECT_FALSE(buffer->QueryFlag());
    EXPECT_EQ(buffer->GetBlockCount(), 1);
    EXPECT_EQ(buffer->GetBlockSize(), 0);
    ASSERT_NE(buffer->GetMappingName(), nullptr);
    EXPECT_STREQ(buffer->GetMappingName(), L"");
    EXPECT_EQ(buffer->GetStorage(), nullptr);
    EXPECT_FALSE(buffer->NeedsSwapIn());
    void* storage = reinterpret_cast<void*>(0x1);
    int32_t w = -1, h = -1;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    buffer->Unlock();
    EXPECT_TRUE(buffer->GetDecodeInfoFlag());
    EXPECT_EQ(buffer->GetDecodeInfoValue(), 1);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(ImageObjectTest, MessagesOfALifetime) {
    kro_test::LogCapture log;
    kro::ImageBuffer* buffer = Create(2, 3, 4);
    ASSERT_NE(buffer, nullptr);
    const std::string self = Hex(buffer);
    const std::string data = Hex(buffer->m_pData);
    EXPECT_EQ(buffer->AddRef(), 2);
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_EQ(buffer->Release(), 0);
    const std::string tag = "[CZEMImageBuffer]";
    EXPECT_THAT(log.Lines(),
                ElementsAre(tag + "[  ctor  ] m_lRefCount=001, " + self,
                            tag + "[Allocate] m_lRefCount=001, " + self + ", (" + data +
                                "), (w,h,bpp)=(2,3,4)",
                            tag + "[ AddRef ] m_lRefCount=002, " + self + ", (" + data + ")",
                            tag + "[ Release] m_lRefCount=001, " + self + ", (" + data + ")",
                            tag + "[ Release] m_lRefCount=000, " + self + ", (" + data +
                                "), (w,h,bpp)=(2,3,4) ",
                            tag + "[  dtor  ] m_lRefCount=-01, " + self));
}

TEST_F(ImageObjectTest, SecondThreadWaitsForBothUnlocks) {
    kro::ImageBuffer* buffer = Create(4, 4, 4);
    ASSERT_NE(buffer, nullptr);
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    std::atomic<int> stage{0};
    std::thread other([&] {
        void* s;
        int32_t ow, oh;
        stage.store(1);
        buffer->Lock(&s, &ow, &oh);
        stage.store(2);
        buffer->Unlock();
    });
    while (stage.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    buffer->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    buffer->Unlock();
    other.join();
    EXPECT_EQ(stage.load(), 2);
    buffer->Release();
}

TEST_F(ImageObjectTest, ConcurrentReferencesFromManyThreads) {
    kro::ImageBuffer* buffer = Create(16, 16, 4);
    ASSERT_NE(buffer, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([buffer] {
            for (int i = 0; i < 500; ++i) {
                buffer->AddRef();
                void* s;
                int32_t w, h;
                buffer->Lock(&s, &w, &h);
                static_cast<uint8_t*>(s)[i % 1024] ^= 1;
                buffer->Unlock();
                buffer->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(buffer->m_lRefCount, 1);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(ImageObjectTest, UnknownKindIsRefused) {
    EnableChunks();
    const auto before = kro_test::LiveObjects::Now();
    for (int32_t kind : {3, -1, 1000}) {
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, 4, 4, 4, kind), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
    }
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// Two owners release at the same moment. Messages stay off: the log's own
// lock would order the two threads and hide a touch after the decrement from
// the thread sanitizer.
struct RaceCase {
    const char* name;
    bool fileMapped;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class LastReleaseRaceTest : public kro_test::LibraryTest,
                            public ::testing::WithParamInterface<RaceCase> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
    }
    void TearDown() override {
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    IBufferAllocator* allocator = nullptr;
};

TEST_P(LastReleaseRaceTest, OnlyTheLastOwnerTouchesTheBuffer) {
    const auto before = kro_test::LiveObjects::Now();
    int created = 0;
    const auto results = kro_test::RaceTwoReleases(2000, [&]() -> kro::ImageBuffer* {
        IImageBuffer* buffer = nullptr;
        const KroStatus status =
            GetParam().fileMapped
                ? allocator->CreateFileMappingImageBuffer(&buffer, 64, 16, 4, Contiguous)
                : allocator->CreateImageBuffer(&buffer, 64, 16, 4, Contiguous);
        if (status != KRO_S_OK) return nullptr;
        ++created;
        buffer->AddRef();
        return static_cast<kro::ImageBuffer*>(buffer);
    });
    EXPECT_EQ(created, 2000);
    EXPECT_EQ(kro_test::UnsoundRounds(results), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

INSTANTIATE_TEST_SUITE_P(Storage, LastReleaseRaceTest,
                         ::testing::Values(RaceCase{"ProcessMemory", false},
                                           RaceCase{"FileMapped", true}),
                         [](const auto& info) { return std::string(info.param.name); });


// Lock writes only the out-parameters the host passed.
TEST_F(ImageObjectTest, LockSkipsNullOutParameters) {
    kro::ImageBuffer* buffer = Create(3, 2, 4);
    ASSERT_NE(buffer, nullptr);
    void* const untouched = reinterpret_cast<void*>(0x1);
    for (int mask = 0; mask < 8; ++mask) {
        void* storage = untouched;
        int32_t w = -1, h = -1;
        ASSERT_TRUE(buffer->Lock((mask & 1) != 0 ? &storage : nullptr, (mask & 2) != 0 ? &w : nullptr,
                                 (mask & 4) != 0 ? &h : nullptr))
            << mask;
        EXPECT_EQ(storage, (mask & 1) != 0 ? static_cast<void*>(buffer->m_pData) : untouched) << mask;
        EXPECT_EQ(w, (mask & 2) != 0 ? 3 : -1) << mask;
        EXPECT_EQ(h, (mask & 4) != 0 ? 2 : -1) << mask;
        buffer->Unlock();
    }
    EXPECT_EQ(buffer->Release(), 0);
}

}  // namespace
