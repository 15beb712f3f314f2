// A frame buffer that follows another one's clock, and frame buffers used
// from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "gif_fixture.h"
#include "platform/atomics.h"
#include "platform/os.h"

namespace {

class GifSyncTest : public kro_test::GifTest {
protected:
    // A buffer of count frames, each entry its own frame.
    kro::FrameBuffer* Animation(int32_t count) {
        kro::FrameBuffer* gif = CreateGif();
        if (gif == nullptr || !gif->InitBufferList(count, count)) return gif;
        for (int32_t i = 0; i < count; ++i) {
            gif->SetBufferList(i, Frame(static_cast<uint8_t>(i)), false, false, false);
            gif->SetEffectList(i, Frame(static_cast<uint8_t>(100 + i)), false, false, false);
        }
        gif->m_bAnimate = true;
        gifs.push_back(gif);
        return gif;
    }
    void TearDown() override {
        for (kro::FrameBuffer* gif : gifs) gif->Release();
        GifTest::TearDown();
    }
    // Locks at time; the index handed out, or -1 when Lock returned false.
    static int32_t LockAt(kro::FrameBuffer* gif, uint32_t time) {
        gif->m_dwFixedTime = time;
        void* storage;
        int32_t w, h;
        if (!gif->Lock(&storage, &w, &h)) return -1;
        const int32_t index = storage != nullptr ? static_cast<uint8_t*>(storage)[0] : -2;
        gif->Unlock();
        return index;
    }
    // The follower holds one reference on its source, as the host arranges.
    static void Follow(kro::FrameBuffer* follower, kro::FrameBuffer* source) {
        source->AddRef();
        follower->m_pSyncBuffer = source;
    }
    std::vector<kro::FrameBuffer*> gifs;
};

TEST_F(GifSyncTest, FollowerTracksItsAnimatingSource) {
    kro::FrameBuffer* source = Animation(10);
    kro::FrameBuffer* follower = Animation(10);
    Follow(follower, source);
    ASSERT_TRUE(source->SetDelayTime(50));
    source->m_dwFixedTime = 1000;
    ASSERT_TRUE(source->UpdateBufferCount(5));  // base time 1000, base index 0
    ASSERT_TRUE(source->UpdateBufferCount(10));
    source->SetEffectParams(6, 2, 3);
    EXPECT_EQ(LockAt(source, 1100), 2);
    EXPECT_EQ(LockAt(follower, 1100), 2);
    EXPECT_EQ(follower->m_dwBaseTime, 1000u);
    EXPECT_EQ(follower->m_nBaseIndex, source->m_nBaseIndex);
    EXPECT_EQ(follower->m_nDelayTime, 50);
    EXPECT_EQ(follower->m_nEffectPeriod, 6);
    EXPECT_EQ(follower->m_nEffectWindow, 2);
    EXPECT_EQ(follower->m_nJumpStep, 3);

    // Every call copies again.
    ASSERT_TRUE(source->SetDelayTime(25));
    EXPECT_EQ(LockAt(follower, 1100), 4);
    EXPECT_EQ(follower->m_nDelayTime, 25);
    // The follower's own clock, count and flags stay its own.
    EXPECT_EQ(follower->m_dwFixedTime, 1100u);
    EXPECT_EQ(source->m_dwFixedTime, 1100u);
    EXPECT_FALSE(follower->m_bEnableEffect);
}

// A source whose count, effect flag and fixed time differ from its
// follower's: the follower selects with its own, and takes only the base
// time, base index, delay and effect parameters.
TEST_F(GifSyncTest, FollowerKeepsItsOwnCountEffectFlagAndTime) {
    kro::FrameBuffer* source = Animation(10);
    kro::FrameBuffer* follower = Animation(4);
    Follow(follower, source);
    ASSERT_TRUE(source->SetDelayTime(100));
    source->SetEffectParams(0, 1, 2);
    source->m_dwFixedTime = 5000;
    // Marks are each buffer's own; the follower's would hit at 700 and 900.
    for (int32_t mark : {8, 10}) follower->SetEffectMark(mark, true);

    source->m_bEnableEffect = true;
    EXPECT_EQ(LockAt(follower, 700), 3);  // 7 steps of its own 4 frames, from the frame list
    EXPECT_EQ(follower->m_nJumpOffset, 0);

    source->m_bEnableEffect = false;
    follower->m_bEnableEffect = true;
    EXPECT_EQ(LockAt(follower, 900), 101);  // 9 mod 4, from the effect list
    EXPECT_EQ(follower->m_nJumpOffset, 2);

    EXPECT_EQ(follower->m_nBufferCount, 4);
    EXPECT_EQ(follower->m_dwFixedTime, 900u);
    EXPECT_TRUE(follower->m_bEnableEffect);
    EXPECT_EQ(source->m_nBufferCount, 10);
    EXPECT_EQ(source->m_dwFixedTime, 5000u);
    EXPECT_FALSE(source->m_bEnableEffect);
}

// The source's jumps carry over: a follower stands where its source stands.
TEST_F(GifSyncTest, FollowerTakesTheSourcesJumps) {
    kro::FrameBuffer* source = Animation(10);
    kro::FrameBuffer* follower = Animation(10);
    Follow(follower, source);
    ASSERT_TRUE(source->SetDelayTime(100));
    source->SetEffectParams(0, 1, 3);
    source->SetEffectMark(3, true);
    source->m_bEnableEffect = true;
    EXPECT_EQ(LockAt(source, 200), 102);
    ASSERT_EQ(source->m_nJumpOffset, 3);
    EXPECT_EQ(LockAt(source, 300), 6);
    EXPECT_EQ(LockAt(follower, 300), 6);
    EXPECT_EQ(follower->m_nJumpOffset, 3);
    EXPECT_EQ(follower->m_nJumpStep, 3);
}

TEST_F(GifSyncTest, FollowerKeepsTheLastValuesWhileTheSourceStands) {
    kro::FrameBuffer* source = Animation(8);
    kro::FrameBuffer* follower = Animation(8);
    Follow(follower, source);
    ASSERT_TRUE(source->SetDelayTime(40));
    source->SetEffectParams(5, 1, 2);
    EXPECT_EQ(LockAt(follower, 80), 2);
    ASSERT_EQ(follower->m_nDelayTime, 40);

    source->m_bAnimate = false;
    ASSERT_TRUE(source->SetDelayTime(10));
    source->SetEffectParams(7, 7, 7);
    source->m_nBaseIndex = 5;
    source->m_dwBaseTime = 20;
    EXPECT_EQ(LockAt(follower, 120), 3);
    EXPECT_EQ(follower->m_nDelayTime, 40);
    EXPECT_EQ(follower->m_nBaseIndex, 0);
    EXPECT_EQ(follower->m_dwBaseTime, 0u);
    EXPECT_EQ(follower->m_nEffectPeriod, 5);

    source->m_bAnimate = true;
    EXPECT_EQ(LockAt(follower, 120), (5 + 100 / 10) % 8);
    EXPECT_EQ(follower->m_nDelayTime, 10);
    EXPECT_EQ(follower->m_nBaseIndex, 5);
    EXPECT_EQ(follower->m_dwBaseTime, 20u);
    EXPECT_EQ(follower->m_nEffectPeriod, 7);
}

// The follower's own m_bAnimate decides whether its position moves.
TEST_F(GifSyncTest, StandingFollowerOfAnAnimatingSource) {
    kro::FrameBuffer* source = Animation(4);
    kro::FrameBuffer* follower = Animation(4);
    Follow(follower, source);
    follower->m_bAnimate = false;
    source->m_nBaseIndex = 3;
    EXPECT_EQ(LockAt(follower, 500), 3);
    EXPECT_EQ(LockAt(follower, 900), -1);
}

// The sync step takes no lock of its source: a buffer whose source is held
// locked by another thread still selects, and two buffers may follow each
// other.
TEST_F(GifSyncTest, BuffersFollowingEachOtherDoNotDeadlock) {
    kro::FrameBuffer* a = Animation(4);
    kro::FrameBuffer* b = Animation(4);
    Follow(a, b);
    Follow(b, a);
    ASSERT_EQ(LockAt(a, 0), 0);
    a->m_dwFixedTime = 100;
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(a->Lock(&storage, &w, &h));  // a stays locked on this thread
    std::atomic<bool> done{false};
    kro_test::BoundedThread other([&] {
        b->m_dwFixedTime = 100;
        void* s;
        int32_t ow, oh;
        if (b->Lock(&s, &ow, &oh)) b->Unlock();
        done.store(true);
    });
    for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "b's Lock waited for its source's lock";
    a->Unlock();
    other.Join("the other thread");
    // Break the cycle of references so both can go.
    a->m_pSyncBuffer = nullptr;
    b->Release();
    b->m_pSyncBuffer = nullptr;
    a->Release();
}

// Many threads locking two buffers that follow each other while others
// change delays and effect parameters and read counts without a lock.
// Run under ThreadSanitizer this shows the unlocked accesses race-free.
TEST_F(GifSyncTest, ConcurrentUse) {
    kro::FrameBuffer* a = Animation(6);
    kro::FrameBuffer* b = Animation(6);
    Follow(a, b);
    Follow(b, a);
    for (kro::FrameBuffer* gif : {a, b}) {
        gif->SetDelayTime(1);
        gif->SetEffectMark(2, true);
        gif->m_bEnableEffect = true;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> handedOut{0};
    std::vector<kro_test::BoundedThread> threads;
    for (kro::FrameBuffer* gif : {a, b, a, b}) {
        threads.emplace_back([gif, &stop, &handedOut] {
            while (!stop.load()) {
                void* storage;
                int32_t w, h;
                if (gif->Lock(&storage, &w, &h)) {
                    if (storage != nullptr) handedOut.fetch_add(1);
                    gif->Unlock();
                }
            }
        });
    }
    threads.emplace_back([a, b, &stop] {
        for (int i = 0; !stop.load(); ++i) {
            kro::FrameBuffer* gif = (i & 1) ? a : b;
            gif->SetDelayTime(1 + i % 3);
            gif->SetEffectParams(i % 5, 1 + i % 2, i % 3);
            gif->SetEffectMark(i % 7, (i & 2) != 0);
            IImageBuffer* frame = gif->GetBuffer(i, true);
            if (frame != nullptr) frame->Release();
        }
    });
    threads.emplace_back([a, b, &stop] {
        for (int i = 0; !stop.load(); ++i) {
            kro::FrameBuffer* gif = (i & 1) ? a : b;
            kro::StoreRelaxed(&gif->m_bAnimate, (i % 50) != 0);
            gif->UpdateBufferCount(3 + i % 4);
            EXPECT_GE(gif->GetBufferCount(), 3);
            EXPECT_EQ(gif->GetWidth(), 1);
            gif->AddRef();
            gif->Release();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    kro_test::JoinAll(threads, "threads locking and changing two frame buffers");
    EXPECT_GT(handedOut.load(), 0);
    a->m_pSyncBuffer = nullptr;
    b->Release();
    b->m_pSyncBuffer = nullptr;
    a->Release();
}

}  // namespace
