// Encode buffers: creation, counting, locking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KroBufferAllocator.h"
#include "destruction_wait.h"
#include "library_state.h"
#include "platform/fault.h"
#include "release_race.h"

namespace {

class EncodeBufferTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        allocator = CreateKroBufferAllocator();
    }
    void TearDown() override {
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    IBufferAllocator* allocator = nullptr;
};

TEST_F(EncodeBufferTest, CreateLockAndCount) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 100), KRO_S_OK);
    EXPECT_EQ(buffer->GetSize(), 100);
    void* data = nullptr;
    int32_t size = 0;
    EXPECT_TRUE(buffer->Lock(&data, &size));
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(data, buffer->GetData());
    EXPECT_EQ(size, 100);
    static_cast<uint8_t*>(data)[99] = 1;
    EXPECT_TRUE(buffer->Unlock());
    EXPECT_EQ(buffer->AddRef(), 2);
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(EncodeBufferTest, ZeroBytes) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 0), KRO_S_OK);
    EXPECT_EQ(buffer->GetSize(), 0);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(EncodeBufferTest, FailuresGiveNullAndStatus) {
    for (int n = 1; n <= 2; ++n) {  // the object, then the block
        kro::fault::Reset();
        kro::fault::FailNth(kro::fault::Op::Heap, n);
        IEncodeBuffer* buffer = reinterpret_cast<IEncodeBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateEncodeBuffer(&buffer, 64), BUFFER_E_CREATE_FAILED) << n;
        EXPECT_EQ(buffer, nullptr);
    }
}

// Sizes of 2^31 bytes or more are created; their int32 size reads back as
// the unsigned size the host asked for.
TEST_F(EncodeBufferTest, SizesFrom2To4GiBAreCreated) {
    for (uint32_t size : {0x80000000u, 0xC0000000u, 0xFFFFFFFFu}) {
        IEncodeBuffer* buffer = nullptr;
        ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, size), KRO_S_OK) << size;
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(buffer->GetSize()), size);
        void* data = nullptr;
        int32_t locked = 0;
        ASSERT_TRUE(buffer->Lock(&data, &locked));
        EXPECT_EQ(static_cast<uint32_t>(locked), size);
        auto* bytes = static_cast<uint8_t*>(data);
        bytes[0] = 1;
        bytes[size - 1] = 2;  // the whole block is there
        EXPECT_EQ(bytes[size - 1], 2);
        buffer->Unlock();
        EXPECT_EQ(buffer->Release(), 0);
    }
}

TEST_F(EncodeBufferTest, LockIsRecursiveAndExcludesOtherThreads) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 16), KRO_S_OK);
    void* data;
    int32_t size;
    buffer->Lock(&data, &size);
    buffer->Lock(&data, &size);
    std::atomic<bool> locked{false};
    std::thread other([&] {
        void* d;
        int32_t s;
        buffer->Lock(&d, &s);
        locked.store(true);
        buffer->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buffer->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(locked.load());
    buffer->Unlock();
    other.join();
    EXPECT_TRUE(locked.load());
    buffer->Release();
}

TEST_F(EncodeBufferTest, DestructionWaitsForTheLockHolder) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 4096), KRO_S_OK);
    kro_test::ExpectLastReleaseWaitsForUnlock(buffer, [](IEncodeBuffer* b, size_t* pn) {
        void* data = nullptr;
        int32_t size = 0;
        b->Lock(&data, &size);
        *pn = static_cast<size_t>(size);
        return static_cast<uint8_t*>(data);
    });
}

TEST_F(EncodeBufferTest, TwoOwnersReleasingTogether) {
    const auto results = kro_test::RaceTwoReleases(2000, [&]() -> IEncodeBuffer* {
        IEncodeBuffer* buffer = nullptr;
        if (allocator->CreateEncodeBuffer(&buffer, 4096) != KRO_S_OK) return nullptr;
        buffer->AddRef();
        return buffer;
    });
    EXPECT_EQ(kro_test::UnsoundRounds(results), 0);
}


// Lock writes only the out-parameters the host passed.
TEST_F(EncodeBufferTest, LockSkipsNullOutParameters) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 32), KRO_S_OK);
    void* const untouched = reinterpret_cast<void*>(0x1);
    for (int mask = 0; mask < 4; ++mask) {
        void* data = untouched;
        int32_t size = -1;
        EXPECT_TRUE(buffer->Lock((mask & 1) != 0 ? &data : nullptr, (mask & 2) != 0 ? &size : nullptr));
        EXPECT_EQ(data, (mask & 1) != 0 ? buffer->GetData() : untouched) << mask;
        EXPECT_EQ(size, (mask & 2) != 0 ? 32 : -1) << mask;
        buffer->Unlock();
    }
    EXPECT_EQ(buffer->Release(), 0);
}

}  // namespace
