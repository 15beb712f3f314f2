// Frame buffers over file-mapped frames: only the entry that is due is
// mapped, and what is handed out holds the pixels written into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "gif_fixture.h"
#include "image/image_buffer.h"
#include "mapped_frames.h"
#include "platform/fault.h"

using kro_test::Hex;

namespace {

class GifMappedFramesTest : public kro_test::GifTest {
protected:
    void SetUp() override {
        GifTest::SetUp();
        baseline = kro_test::LiveObjects::Now();
    }

    // A file-mapped w x h x 4 frame whose every byte is Pixel(marker, offset).
    kro::ImageBuffer* MappedFrame(uint8_t marker, int32_t w = 64, int32_t h = 48) {
        return kro_test::NewMappedFrame(allocator, marker, w, h);
    }

    static uint8_t Pixel(uint8_t marker, size_t offset) { return kro_test::FramePixel(marker, offset); }

    static bool HoldsPixels(const void* storage, uint8_t marker, int32_t w, int32_t h) {
        return kro_test::HoldsFrame(storage, marker, static_cast<size_t>(w) * h * 4);
    }

    static int Mapped(const std::vector<kro::ImageBuffer*>& frames) {
        int n = 0;
        for (const kro::ImageBuffer* frame : frames) n += frame->m_pMapView != nullptr ? 1 : 0;
        return n;
    }

    kro_test::LiveObjects baseline{};
};

TEST_F(GifMappedFramesTest, PlayingKeepsOneFrameMapped) {
    constexpr int kFrames = 24;
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_NE(gif, nullptr);
    ASSERT_TRUE(gif->InitBufferList(kFrames, kFrames));
    gif->SetReleaseBuffer(true);
    std::vector<kro::ImageBuffer*> frames;
    for (int i = 0; i < kFrames; ++i) {
        kro::ImageBuffer* frame = MappedFrame(static_cast<uint8_t>(i));
        ASSERT_NE(frame, nullptr);
        frames.push_back(frame);
        // The list takes over the creation's reference and swaps it out.
        ASSERT_TRUE(gif->SetBufferList(i, frame, false, true, false));
        ASSERT_EQ(frame->m_pMapView, nullptr) << i;
    }
    EXPECT_EQ(Mapped(frames), 0);
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(40));
    // Two cycles, each position once, and a second call within each step.
    for (uint32_t step = 0; step < 2 * kFrames; ++step) {
        const int due = static_cast<int>(step % kFrames);
        SCOPED_TRACE("step " + std::to_string(step));
        gif->m_dwFixedTime = step * 40 + 5;
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h));
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        EXPECT_TRUE(HoldsPixels(storage, static_cast<uint8_t>(due), w, h));
        EXPECT_EQ(storage, frames[due]->m_pData);
        EXPECT_EQ(Mapped(frames), 1);
        EXPECT_NE(frames[due]->m_pMapView, nullptr);
        EXPECT_EQ(kro_test::LiveObjects::Now().views, baseline.views + 1);
        gif->Unlock();
        gif->m_dwFixedTime = step * 40 + 39;
        EXPECT_FALSE(gif->Lock(&storage, &w, &h));
        EXPECT_EQ(Mapped(frames), 1);
    }
    EXPECT_EQ(gif->Release(), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now(), baseline);
}

// The effect example over mapped entries, both ways: the previous
// position's entry is swapped out in the list the new call chose, whichever
// list handed out before, so the entry handed out before stays mapped.
struct ChosenListCase {
    const char* name;
    bool effectAtSecond;  // the call at 300 hits the mark and takes the effect list
    int32_t mark;
    int32_t shownAt;  // the position due at 300
};

void PrintTo(const ChosenListCase& c, std::ostream* os) { *os << c.name; }

class GifChosenListTest : public GifMappedFramesTest, public ::testing::WithParamInterface<ChosenListCase> {};

TEST_P(GifChosenListTest, SwapOutTakesTheEntryOfTheChosenList) {
    const ChosenListCase c = GetParam();
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_TRUE(gif->InitBufferList(10, 10));
    gif->SetReleaseBuffer(true);
    std::vector<kro::ImageBuffer*> frames, effects;
    for (int i = 0; i < 10; ++i) {
        frames.push_back(MappedFrame(static_cast<uint8_t>(i), 8, 8));
        effects.push_back(MappedFrame(static_cast<uint8_t>(100 + i), 8, 8));
        ASSERT_NE(frames.back(), nullptr);
        ASSERT_NE(effects.back(), nullptr);
        // Entry 2 of the list the second call takes stays mapped: the test
        // keeps a reference of its own.
        const bool keepFrame = i == 2 && !c.effectAtSecond, keepEffect = i == 2 && c.effectAtSecond;
        ASSERT_TRUE(gif->SetBufferList(i, frames[i], false, !keepFrame, keepFrame));
        ASSERT_TRUE(gif->SetEffectList(i, effects[i], false, !keepEffect, keepEffect));
    }
    const std::vector<kro::ImageBuffer*>& chosen = c.effectAtSecond ? effects : frames;
    const std::vector<kro::ImageBuffer*>& before = c.effectAtSecond ? frames : effects;
    ASSERT_NE(chosen[2]->m_pMapView, nullptr);
    gif->m_bAnimate = true;
    gif->m_bEnableEffect = true;
    ASSERT_TRUE(gif->SetDelayTime(100));
    gif->SetEffectParams(0, 1, 2);
    gif->SetEffectMark(c.mark, true);
    void* storage;
    int32_t w, h;
    gif->m_dwFixedTime = 200;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_TRUE(HoldsPixels(storage, c.effectAtSecond ? 2 : 102, 8, 8)) << "position 2 from the other list";
    gif->Unlock();
    ASSERT_NE(before[2]->m_pMapView, nullptr);
    kro_test::LogCapture log;
    gif->m_dwFixedTime = 300;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_TRUE(HoldsPixels(storage, static_cast<uint8_t>((c.effectAtSecond ? 100 : 0) + c.shownAt), 8, 8));
    gif->Unlock();
    EXPECT_EQ(gif->m_nJumpOffset, 2);
    EXPECT_EQ(chosen[2]->m_pMapView, nullptr);
    EXPECT_NE(before[2]->m_pMapView, nullptr);
    EXPECT_NE(chosen[c.shownAt]->m_pMapView, nullptr);
    EXPECT_EQ(log.Matching("[SwapOut][" + Hex(chosen[2]) + "]").size(), 1u);
    EXPECT_TRUE(log.Matching("[SwapOut][" + Hex(before[2]) + "]").empty());
    chosen[2]->Release();
    EXPECT_EQ(gif->Release(), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now(), baseline);
}

// Mark 3 makes the call at 200 an effect hit (position 2, jump 2), the call
// at 300 shows frame (3 + 2) mod 10; mark 4 makes the call at 300 the hit,
// at position 3, after frame 2 at 200.
INSTANTIATE_TEST_SUITE_P(Lists, GifChosenListTest,
                         ::testing::Values(ChosenListCase{"AFrameAfterAnEffect", false, 3, 5},
                                           ChosenListCase{"AnEffectAfterAFrame", true, 4, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A due entry that cannot be mapped: nothing handed out, the buffer not
// locked, and no second attempt until the position moves on.
TEST_F(GifMappedFramesTest, FailingSwapIn) {
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_TRUE(gif->InitBufferList(3, 3));
    gif->SetReleaseBuffer(true);
    for (int i = 0; i < 3; ++i) {
        kro::ImageBuffer* frame = MappedFrame(static_cast<uint8_t>(i), 4, 4);
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(gif->SetBufferList(i, frame, false, true, false));
    }
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(10));
    gif->m_dwFixedTime = 15;
    kro_test::LogCapture log;
    kro::fault::FailNth(kro::fault::Op::MapView, 1);
    void* storage = reinterpret_cast<void*>(0x1);
    int32_t w = -1, h = -1;
    EXPECT_FALSE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(log.Matching("[Gif][Lock] No Data 1, " + Hex(gif)).size(), 1u);
    EXPECT_EQ(gif->m_nCurIndex, 1);

    std::atomic<bool> done{false};
    kro_test::BoundedThread other([&] {
        gif->GetBuffer(0, false);
        done.store(true);
    });
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "the failed Lock kept the buffer locked";
    if (!done.load()) gif->Unlock();
    other.Join("the other thread");

    const int maps = kro::fault::Calls(kro::fault::Op::MapView);
    EXPECT_FALSE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(kro::fault::Calls(kro::fault::Op::MapView), maps);
    gif->m_dwFixedTime = 25;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_TRUE(HoldsPixels(storage, 2, 4, 4));
    gif->Unlock();
    EXPECT_EQ(gif->Release(), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now(), baseline);
}

}  // namespace
