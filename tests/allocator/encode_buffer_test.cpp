// Encode buffers: creation, counting, locking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KroBufferAllocator.h"
#include "finish_within.h"
#include "library_state.h"
#include "machine_memory.h"
#include "platform/fault.h"

namespace {

// Checks the encode buffers an allocator creates: the size they report, the block they expose,
// their reference count, their lock and how creation fails. Each test gets a fresh allocator from
// SetUp and releases the buffers it obtained before TearDown deletes that allocator. A refused
// creation must give both an error status and a null pointer.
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
    // Index 99 is the last byte of the 100 requested, so the write reaches the end of the block.
    static_cast<uint8_t*>(data)[99] = 1;
    EXPECT_TRUE(buffer->Unlock());
    // Creation left one reference, so the count goes 1, 2, 1, 0 and the last Release must report
    // 0.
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
        // Starts non-null, so the null expected below can only come from CreateEncodeBuffer
        // writing it.
        IEncodeBuffer* buffer = reinterpret_cast<IEncodeBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateEncodeBuffer(&buffer, 64), BUFFER_E_CREATE_FAILED) << n;
        EXPECT_EQ(buffer, nullptr);
    }
}

// Sizes of 2^31 bytes or more are created where the machine can back them;
// their int32 size reads back as the unsigned size the host asked for. A
// size beyond the machine is refused whole, and the test says so as a skip.
TEST_F(EncodeBufferTest, SizesFrom2To4GiBAreCreated) {
    std::string beyond;
    for (uint32_t size : {0x80000000u, 0xC0000000u, 0xFFFFFFFFu}) {
        IEncodeBuffer* buffer = nullptr;
        const KroStatus status = allocator->CreateEncodeBuffer(&buffer, size);
        // A refusal is excused only when BeyondThisMachine gives a reason; otherwise the assertion
        // after this block fails.
        if (status != KRO_S_OK && !kro_test::BeyondThisMachine(size).empty()) {
            // More than this machine has: refused whole, and the smaller sizes were still tried.
            EXPECT_EQ(status, BUFFER_E_CREATE_FAILED) << size;
            EXPECT_EQ(buffer, nullptr) << size;
            if (beyond.empty()) beyond = kro_test::BeyondThisMachine(size);
            continue;
        }
        ASSERT_EQ(status, KRO_S_OK) << size << " bytes refused, which this machine can back";
        ASSERT_NE(buffer, nullptr);
        // 0x80000000 comes back from the int32 getter as -2147483648; the cast restores
        // 2147483648.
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
    if (!beyond.empty()) GTEST_SKIP() << beyond;
}

TEST_F(EncodeBufferTest, LockIsRecursiveAndExcludesOtherThreads) {
    IEncodeBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&buffer, 16), KRO_S_OK);
    void* data;
    int32_t size;
    buffer->Lock(&data, &size);
    // The same thread locks twice, so a lock that was not recursive would hang here.
    buffer->Lock(&data, &size);
    std::atomic<bool> locked{false};
    kro_test::BoundedThread other([&] {
        void* d;
        int32_t s;
        buffer->Lock(&d, &s);
        locked.store(true);
        buffer->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Undoes one of the two locks; the other thread must still be kept out, which the check after
    // the next pause confirms.
    buffer->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(locked.load());
    // This second Unlock has to precede the Join, since the other thread cannot finish until the
    // lock is free.
    buffer->Unlock();
    other.Join("the other thread");
    EXPECT_TRUE(locked.load());
    // Released only after the Join, because the other thread uses the buffer up to its own Unlock.
    buffer->Release();
}

}  // namespace
