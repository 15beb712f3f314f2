// The image buffer object: its messages, reference counting, locking and
// the accessors of a buffer without storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "finish_within.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/fault.h"

using kro_test::Hex;
using ::testing::ElementsAre;

namespace {

// Checks an image buffer from creation to its last Release through what it reports: return values,
// written-out arguments, log lines and the reference count. One test builds a buffer with no
// storage, others get theirs from the fixture's Create, and the last asks the allocator for kinds
// it must refuse. Threads then share one buffer to show that Lock excludes other threads but nests
// on its own. A buffer is gone once Release returns 0, so whatever a test needs from it is read
// before that.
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
    // Starting from a non-null pointer and sizes of -1 proves that Lock itself writes null and
    // zeros.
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
    // The capture must exist before Create, because the constructor and allocation lines are part
    // of the expected list.
    kro_test::LogCapture log;
    kro::ImageBuffer* buffer = Create(2, 3, 4);
    ASSERT_NE(buffer, nullptr);
    // Both addresses are kept as text now, since the last Release destroys the object they are
    // read from.
    const std::string self = Hex(buffer);
    const std::string data = Hex(buffer->m_pData);
    EXPECT_EQ(buffer->AddRef(), 2);
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_EQ(buffer->Release(), 0);
    const std::string tag = "[CZEMImageBuffer]";
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(tag + "[  ctor  ] m_lRefCount=001, " + self,
                    tag + "[Allocate] m_lRefCount=001, " + self + ", (" + data + "), (w,h,bpp)=(2,3,4)",
                    tag + "[ AddRef ] m_lRefCount=002, " + self + ", (" + data + ")",
                    tag + "[ Release] m_lRefCount=001, " + self + ", (" + data + ")",
                    tag + "[ Release] m_lRefCount=000, " + self + ", (" + data + "), (w,h,bpp)=(2,3,4) ",
                    tag + "[  dtor  ] m_lRefCount=-01, " + self));
}

TEST_F(ImageObjectTest, SecondThreadWaitsForBothUnlocks) {
    kro::ImageBuffer* buffer = Create(4, 4, 4);
    ASSERT_NE(buffer, nullptr);
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    // The same thread locks again without blocking, which leaves two Unlock calls owing.
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    std::atomic<int> stage{0};
    kro_test::BoundedThread other([&] {
        void* s;
        int32_t ow, oh;
        stage.store(1);
        buffer->Lock(&s, &ow, &oh);
        stage.store(2);
        buffer->Unlock();
    });
    // Without this wait, a thread that was slow to start would look the same as one blocked in
    // Lock.
    kro_test::WaitUntil([&] { return stage.load() != 0; }, "the other thread starting");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    buffer->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One of two locks is still held, so the other thread must still be stuck at stage 1.
    EXPECT_EQ(stage.load(), 1);
    buffer->Unlock();
    other.Join("the other thread");
    EXPECT_EQ(stage.load(), 2);
    buffer->Release();
}

TEST_F(ImageObjectTest, ConcurrentReferencesFromManyThreads) {
    kro::ImageBuffer* buffer = Create(16, 16, 4);
    ASSERT_NE(buffer, nullptr);
    std::vector<kro_test::BoundedThread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([buffer] {
            for (int i = 0; i < 500; ++i) {
                buffer->AddRef();
                void* s;
                int32_t w, h;
                buffer->Lock(&s, &w, &h);
                // The 16 x 16 x 4 buffer has 1024 bytes, so the index stays inside. The change is
                // a plain read and write, kept from racing by the lock alone.
                static_cast<uint8_t*>(s)[i % 1024] ^= 1;
                buffer->Unlock();
                buffer->Release();
            }
        });
    }
    kro_test::JoinAll(threads, "the threads");
    EXPECT_EQ(buffer->m_lRefCount, 1);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(ImageObjectTest, UnknownKindIsRefused) {
    EnableChunks();
    const auto before = kro_test::LiveObjects::Now();
    for (int32_t kind : {3, -1, 1000}) {
        // The non-null start shows that a refused call clears the caller's pointer.
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, 4, 4, 4, kind), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
    }
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

}  // namespace
