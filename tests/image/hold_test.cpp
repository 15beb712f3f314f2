// Holds and swap-outs as a host sees them through the slots and members
// alone: a swap-out asked while the storage is held comes at the holder's
// last Unlock, only while the buffer is still at one reference, and however
// many buffers one thread holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "many_held.h"
#include "mapping_fixture.h"

namespace {

constexpr int32_t kSide = 8;
constexpr size_t kBytes = static_cast<size_t>(kSide) * kSide * 4;

class HoldTest : public kro_test::MappingTest {
protected:
    void TearDown() override {
        for (CZEMImageBuffer* buffer : owned)
            while (buffer->Release() > 0) {
            }
        MappingTest::TearDown();
    }
    // A resident file-mapped buffer at two references: the test's and a
    // second one it drops to reach one.
    CZEMImageBuffer* Shared() {
        IImageBuffer* made = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&made, kSide, kSide, 4, Contiguous) != KRO_S_OK)
            return nullptr;
        auto* buffer = static_cast<CZEMImageBuffer*>(made);
        owned.push_back(buffer);
        buffer->AddRef();
        return buffer;
    }
    static bool Mapped(CZEMImageBuffer* buffer) { return buffer->m_pMapView != nullptr; }
    static void* LockOnce(CZEMImageBuffer* buffer) {
        void* storage = nullptr;
        int32_t w, h;
        return buffer->Lock(&storage, &w, &h) ? storage : nullptr;
    }
    std::vector<CZEMImageBuffer*> owned;
};

// Forty holds on one thread (past any small per-thread record), each
// buffer released 2 -> 1 while held, then unlocked in an order: every one
// swaps out at its own Unlock and none stays mapped.
enum class Order { Fifo, Lifo, Mixed };

class HoldOrderTest : public HoldTest, public ::testing::WithParamInterface<Order> {};

TEST_P(HoldOrderTest, EachHeldBufferSwapsOutAtItsOwnUnlock) {
    constexpr int kHeld = 40;
    std::vector<CZEMImageBuffer*> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(Shared());
        ASSERT_NE(held.back(), nullptr) << i;
        ASSERT_NE(LockOnce(held.back()), nullptr) << i;
    }
    for (CZEMImageBuffer* buffer : held) {
        ASSERT_EQ(buffer->Release(), 1);
        ASSERT_TRUE(Mapped(buffer)) << "unmapped under its holder";
    }
    std::vector<int> order;
    for (int i = 0; i < kHeld; ++i) order.push_back(i);
    if (GetParam() == Order::Lifo) std::reverse(order.begin(), order.end());
    if (GetParam() == Order::Mixed)
        for (int i = 0; i < kHeld; ++i) order[i] = i % 2 == 0 ? i / 2 : kHeld - 1 - i / 2;
    for (size_t k = 0; k < order.size(); ++k) {
        CZEMImageBuffer* buffer = held[order[k]];
        buffer->Unlock();
        EXPECT_FALSE(Mapped(buffer)) << "buffer " << order[k] << " stayed mapped at one reference";
        if (k + 1 < order.size()) {
            EXPECT_TRUE(Mapped(held[order[k + 1]])) << "swapped out early";
        }
    }
    // Nothing stale is left behind: owned twice again, a buffer survives
    // another thread's Lock and Unlock with its pointer intact.
    CZEMImageBuffer* again = held[0];
    again->AddRef();
    auto* pixels = static_cast<uint8_t*>(again->GetStorage());
    ASSERT_NE(pixels, nullptr);
    kro_test::BoundedThread([&] {
        ASSERT_NE(LockOnce(again), nullptr);
        again->Unlock();
    }).Join("the other thread");
    ASSERT_TRUE(Mapped(again));
    pixels[kBytes - 1] = 0x5A;
    EXPECT_EQ(again->Release(), 1);
    EXPECT_FALSE(Mapped(again));
}

INSTANTIATE_TEST_SUITE_P(Orders, HoldOrderTest, ::testing::Values(Order::Fifo, Order::Lifo, Order::Mixed),
                         [](const auto& info) {
                             return info.param == Order::Fifo   ? std::string("Fifo")
                                    : info.param == Order::Lifo ? std::string("Lifo")
                                                                : std::string("Mixed");
                         });

// Lock, Release (2 -> 1), AddRef, GetStorage, Unlock on one thread: the
// swap-out the Release asked for is stale by the Unlock, which leaves the
// pointer from GetStorage mapped.
TEST_F(HoldTest, ReleaseAskedSwapOutIsDroppedOnceOwnedAgain) {
    CZEMImageBuffer* buffer = Shared();
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(LockOnce(buffer), nullptr);
    ASSERT_EQ(buffer->Release(), 1);
    ASSERT_EQ(buffer->AddRef(), 2);
    auto* pixels = static_cast<uint8_t*>(buffer->GetStorage());
    ASSERT_NE(pixels, nullptr);
    buffer->Unlock();
    ASSERT_TRUE(Mapped(buffer)) << "unmapped at two references";
    pixels[0] = 0x11;
    pixels[kBytes - 1] = 0x22;
    // The next Release to one reference asks again and is made at once.
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_FALSE(Mapped(buffer));
    pixels = static_cast<uint8_t*>(buffer->GetStorage());
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[0], 0x11);
    EXPECT_EQ(pixels[kBytes - 1], 0x22);
}

// One thread holds a thousand buffers locked while a thousand others are
// released to one reference: those swap out at once, each held one at its
// own Unlock, and none stays mapped after.
TEST_F(HoldTest, AThousandHeldWhileAThousandOthersAreReleased) {
    constexpr int kEach = kro_test::kManyHeld;
    std::vector<CZEMImageBuffer*> held, others;
    for (int i = 0; i < kEach; ++i) {
        held.push_back(Shared());
        others.push_back(Shared());
        ASSERT_NE(held.back(), nullptr) << i;
        ASSERT_NE(others.back(), nullptr) << i;
        ASSERT_NE(LockOnce(held.back()), nullptr) << i;
    }
    for (CZEMImageBuffer* buffer : others) {
        ASSERT_EQ(buffer->Release(), 1);
        ASSERT_FALSE(Mapped(buffer)) << "a buffer nobody holds stayed mapped";
    }
    for (CZEMImageBuffer* buffer : held) {
        ASSERT_EQ(buffer->Release(), 1);
        ASSERT_TRUE(Mapped(buffer)) << "unmapped under its holder";
    }
    for (int i = 0; i < kEach; ++i) {
        held[i]->Unlock();
        ASSERT_FALSE(Mapped(held[i])) << i;
        if (i + 1 < kEach) {
            ASSERT_TRUE(Mapped(held[i + 1])) << i + 1;
        }
    }
    for (CZEMImageBuffer* buffer : others) EXPECT_FALSE(Mapped(buffer));
}

}  // namespace
