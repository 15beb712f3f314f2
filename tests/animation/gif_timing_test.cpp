// Timed frame selection driven through the host's fixed time: positions,
// wrap-around, unsigned arithmetic, odd delays, the effect test, and the
// delay setter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "gif_fixture.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "platform/os.h"

using kro_test::Hex;
using kro_test::Untagged;
using ::testing::ElementsAre;

namespace {

enum class From { Nothing, Frame, Effect };

struct Step {
    uint32_t time;
    From from;           // Nothing: Lock returns false
    int32_t index;       // the entry handed out
    int32_t jumpAfter;   // m_nJumpOffset after the call
    uint32_t baseAfter;  // m_dwBaseTime after the call
    const char* trace;   // the text of the one trace line of the call, or none
};

struct TimingCase {
    const char* name;
    int32_t count;
    int32_t delay;
    uint32_t baseTime;
    int32_t baseIndex;
    int32_t jumpOffset;
    bool animate;
    // Effect test: marks set (in a sequence of markCount), window, period, jump step.
    std::vector<int32_t> marks;
    int32_t markCount, window, period, jumpStep;
    std::vector<Step> steps;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// "%s" in a trace text stands for the buffer's address.
std::string WithSelf(const char* text, const std::string& self) {
    std::string out = text;
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, self);
    return out;
}

class GifTimingTest : public kro_test::GifTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(GifTimingTest, SelectsTheDueEntry) {
    const TimingCase& c = GetParam();
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_NE(gif, nullptr);
    ASSERT_TRUE(gif->InitBufferList(c.count, c.count));
    std::vector<kro::ImageBuffer*> frames, effects;
    for (int32_t i = 0; i < c.count; ++i) {
        frames.push_back(Frame(static_cast<uint8_t>(i), 2, 3));
        effects.push_back(Frame(static_cast<uint8_t>(100 + i), 2, 3));
        ASSERT_TRUE(gif->SetBufferList(i, frames.back(), false, false, false));
        ASSERT_TRUE(gif->SetEffectList(i, effects.back(), false, false, false));
    }
    gif->m_nDelayTime = c.delay;
    gif->m_dwBaseTime = c.baseTime;
    gif->m_nBaseIndex = c.baseIndex;
    gif->m_bAnimate = c.animate;
    gif->SetEffectParams(c.period, c.window, c.jumpStep);
    gif->m_nJumpOffset = c.jumpOffset;
    if (c.markCount > 0) {
        gif->SetEffectMark(c.markCount - 1, false);
        for (int32_t mark : c.marks) gif->SetEffectMark(mark, true);
        gif->m_bEnableEffect = true;
    }
    const std::string self = Hex(gif);
    for (const Step& step : c.steps) {
        SCOPED_TRACE("time " + std::to_string(step.time));
        sink.Clear();
        gif->m_dwFixedTime = step.time;
        void* storage = reinterpret_cast<void*>(0x1);
        int32_t w = -1, h = -1;
        const bool locked = gif->Lock(&storage, &w, &h);
        if (step.from == From::Nothing) {
            EXPECT_FALSE(locked);
            EXPECT_EQ(storage, reinterpret_cast<void*>(0x1));
            EXPECT_EQ(w, -1);
        } else {
            ASSERT_TRUE(locked);
            const auto& list = step.from == From::Frame ? frames : effects;
            EXPECT_EQ(storage, list[step.index]->m_pData);
            EXPECT_EQ(static_cast<uint8_t*>(storage)[0], (step.from == From::Frame ? 0 : 100) + step.index);
            EXPECT_EQ(w, 2);
            EXPECT_EQ(h, 3);
            EXPECT_EQ(gif->m_nCurIndex, step.index);
            gif->Unlock();
        }
        EXPECT_EQ(gif->m_nJumpOffset, step.jumpAfter);
        EXPECT_EQ(gif->m_dwBaseTime, step.baseAfter);
        const auto lines = sink.Lines();
        if (step.trace == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            const kro_test::TraceLine line = kro_test::ParseTrace(lines[0]);
            ASSERT_TRUE(line.parsed) << kro_test::Narrow(lines[0]);
            EXPECT_TRUE(kro_test::EndsWith(line.file, "gif_lock.cpp")) << line.file;
            EXPECT_EQ(line.function, "CZEMGifBuffer::Lock");
            EXPECT_GT(line.line, 0);
            EXPECT_EQ(line.self, self);
            EXPECT_EQ(line.text, WithSelf(step.trace, self));
        }
    }
    gif->Release();
}

const char* const kStrange1 =
    "m_nDelayTime strange, nCurIndex : 1, m_nDelayTime : -1, m_nBaseIndex : 1, m_nJumpOffset : 0, "
    "m_nBufferCount : 5, dwDiff : 12345, currentTime : 12345, m_dwBaseTime : 0";
const char* const kStrange2 =
    "m_nDelayTime strange, nCurIndex : 1, m_nDelayTime : -1, m_nBaseIndex : 1, m_nJumpOffset : 0, "
    "m_nBufferCount : 5, dwDiff : 20000, currentTime : 20000, m_dwBaseTime : 0";

constexpr From N = From::Nothing, F = From::Frame, E = From::Effect;

const TimingCase kTimingCases[] = {
    {"FourFramesOf100ms",
     4,
     100,
     0,
     0,
     0,
     true,
     {},
     0,
     0,
     0,
     0,
     {{1000, F, 2, 0, 0, nullptr}, {1099, N, 0, 0, 0, nullptr}, {1100, F, 3, 0, 0, nullptr}}},
    {"ClockBehindTheBaseTime",
     4,
     100,
     5000,
     1,
     2,
     true,
     {},
     0,
     0,
     0,
     0,
     {{4000, F, 3, 2, 4000, "time value wrap around, currentTime : 4000, m_dwBaseTime : 5000, %s"},
      {4099, N, 0, 2, 4000, nullptr},
      {4100, F, 0, 2, 4000, nullptr}}},
    // Times past 2^31 print as the signed values the formats take.
    {"WrapPrintsSignedValues",
     4,
     100,
     0xF0000000u,
     0,
     0,
     true,
     {},
     0,
     0,
     0,
     0,
     {{0x80000000u, F, 0, 0, 0x80000000u,
       "time value wrap around, currentTime : -2147483648, m_dwBaseTime : -268435456, %s"}}},
    {"NegativeBaseIndexOf4", 4, 100, 0, -2, 0, true, {}, 0, 0, 0, 0, {{0, F, 2, 0, 0, nullptr}}},
    {"NegativeBaseIndexOf6", 6, 100, 0, -2, 0, true, {}, 0, 0, 0, 0, {{0, F, 2, 0, 0, nullptr}}},
    {"NegativeBaseIndexOf10", 10, 100, 0, -2, 0, true, {}, 0, 0, 0, 0, {{0, F, 4, 0, 0, nullptr}}},
    // A negative jump offset enters as its two's-complement value too.
    {"NegativeJumpOffset", 10, 100, 0, 0, -3, true, {}, 0, 0, 0, 0, {{100, F, 4, -3, 0, nullptr}}},
    {"DelayOfMinusOne",
     5,
     -1,
     0,
     1,
     0,
     true,
     {},
     0,
     0,
     0,
     0,
     {{12345, F, 1, 0, 0, kStrange1}, {20000, N, 0, 0, 0, kStrange2}}},
    // Never divided by: no step counts, whatever the time.
    {"DelayOfZero",
     4,
     0,
     0,
     1,
     2,
     true,
     {},
     0,
     0,
     0,
     0,
     {{5000, F, 3, 2, 0, nullptr}, {0xFFFFFFFEu, N, 0, 2, 0, nullptr}}},
    {"NotAnimating",
     4,
     100,
     0,
     3,
     1,
     false,
     {},
     0,
     0,
     0,
     0,
     {{700, F, 3, 1, 0, nullptr}, {5000, N, 0, 1, 0, nullptr}}},
    // Without animation the position stays at the base index, but the
    // clock's wrap-around and the effect test still apply, and a delay of -1
    // is reported only while animating.
    {"NotAnimatingClockBehindTheBaseTime",
     4,
     100,
     5000,
     1,
     2,
     false,
     {},
     0,
     0,
     0,
     0,
     {{4000, F, 1, 2, 4000, "time value wrap around, currentTime : 4000, m_dwBaseTime : 5000, %s"},
      {4100, N, 0, 2, 4000, nullptr}}},
    {"NotAnimatingEffectAtAMarkedStep",
     10,
     100,
     0,
     2,
     0,
     false,
     {5},
     6,
     1,
     0,
     3,
     {{200, E, 2, 3, 0, nullptr}, {300, N, 0, 3, 0, nullptr}}},
    {"NotAnimatingDelayOfMinusOne",
     5,
     -1,
     0,
     1,
     0,
     false,
     {},
     0,
     0,
     0,
     0,
     {{12345, F, 1, 0, 0, nullptr}, {20000, N, 0, 0, 0, nullptr}}},
    // Mark 3 is step 2's. The effect entry is the current position's; the
    // jump moves the later ones.
    {"EffectAtAMarkedStep",
     10,
     100,
     0,
     0,
     0,
     true,
     {3},
     4,
     1,
     0,
     2,
     {{200, E, 2, 2, 0, nullptr}, {300, F, 5, 2, 0, nullptr}}},
    // Each new position with a mark in the window jumps once more.
    {"EffectWindowOfTwo",
     10,
     100,
     0,
     0,
     0,
     true,
     {3},
     5,
     2,
     0,
     2,
     {{100, F, 1, 0, 0, nullptr},
      {200, E, 2, 2, 0, nullptr},
      {300, E, 5, 4, 0, nullptr},
      {400, F, 8, 4, 0, nullptr}}},
    {"EffectPeriodWrapsTheStep",
     10,
     100,
     0,
     0,
     0,
     true,
     {2},
     4,
     1,
     3,
     1,
     {{100, E, 1, 1, 0, nullptr}, {400, E, 5, 2, 0, nullptr}, {500, F, 7, 2, 0, nullptr}}},
    // Mark 0 is never looked at, and a step at or past the marks' length
    // or below 0 has no hit, even with marked steps inside the window.
    {"EffectNeverReadsMarkZero", 10, 100, 0, 0, 0, true, {0}, 4, 2, 0, 1, {{0, F, 0, 0, 0, nullptr}}},
    {"EffectStepPastTheMarks", 10, 100, 0, 0, 0, true, {2}, 3, 5, 0, 1, {{300, F, 3, 0, 0, nullptr}}},
    {"EffectNegativeStep", 10, 100, 0, -3, 0, true, {1, 2, 3}, 4, 4, 4, 1, {{100, F, 4, 0, 0, nullptr}}},
    {"EffectWindowOfZero", 10, 100, 0, 0, 0, true, {1, 2, 3}, 4, 0, 0, 1, {{200, F, 2, 0, 0, nullptr}}},
};

INSTANTIATE_TEST_SUITE_P(Examples, GifTimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             return std::string(info.param.name);
                         });

class GifLockTest : public kro_test::OneGifTest {};

TEST_F(GifLockTest, EffectTestOnlyWhenEnabled) {
    ASSERT_TRUE(gif->InitBufferList(10, 10));
    kro::ImageBuffer* frame = Frame(2);
    ASSERT_TRUE(gif->SetBufferList(2, frame, false, false, false));
    ASSERT_TRUE(gif->SetEffectList(2, Frame(102), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(100));
    gif->SetEffectParams(0, 1, 2);
    gif->SetEffectMark(3, true);
    gif->m_dwFixedTime = 200;
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, frame->m_pData);
    EXPECT_EQ(gif->m_nJumpOffset, 0);
    gif->Unlock();
}

// An empty entry at the due position: true with nothing, and the buffer
// stays locked until Unlock.
TEST_F(GifLockTest, EmptyEntryKeepsTheLock) {
    ASSERT_TRUE(gif->InitBufferList(4, 4));
    ASSERT_TRUE(gif->SetBufferList(0, Frame(0, 5, 5), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(10));
    gif->m_dwFixedTime = 20;
    kro_test::LogCapture log;
    void* storage = reinterpret_cast<void*>(0x1);
    int32_t w = -1, h = -1;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_THAT(Untagged(log.Lines()), ElementsAre("[Gif][Lock] No Data 2, " + Hex(gif)));

    std::atomic<int> stage{0};
    kro_test::BoundedThread other([&] {
        stage.store(1);
        gif->GetBuffer(0, false);
        stage.store(2);
    });
    kro_test::WaitUntil([&] { return stage.load() != 0; }, "the other thread starting");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    gif->Unlock();
    other.Join("the other thread");
    EXPECT_EQ(stage.load(), 2);
}

// A base index outside the lists while not animating selects no entry.
TEST_F(GifLockTest, BaseIndexOutsideTheLists) {
    ASSERT_TRUE(gif->InitBufferList(2, 3));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    for (int32_t base : {3, -1, INT32_MIN}) {
        gif->m_nBaseIndex = base;
        kro_test::LogCapture log;
        void* storage = reinterpret_cast<void*>(0x1);
        int32_t w = -1, h = -1;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h)) << base;
        EXPECT_EQ(storage, nullptr);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(gif->m_nCurIndex, base);
        EXPECT_THAT(Untagged(log.Lines()),
                    ElementsAre("[Gif][Lock] No Data " + std::to_string(base) + ", " + Hex(gif)));
        gif->Unlock();
        EXPECT_FALSE(gif->Lock(&storage, &w, &h));
    }
}

TEST_F(GifLockTest, NestedLocksNeedOneUnlockEach) {
    ASSERT_TRUE(gif->InitBufferList(2, 2));
    ASSERT_TRUE(gif->SetBufferList(0, Frame(0), false, false, false));
    ASSERT_TRUE(gif->SetBufferList(1, Frame(1), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(10));
    void* storage;
    int32_t w, h;
    gif->m_dwFixedTime = 0;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->m_dwFixedTime = 10;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    // A list operation on the locking thread goes through.
    EXPECT_NE(gif->GetBuffer(1, false), nullptr);
    std::atomic<int> stage{0};
    kro_test::BoundedThread other([&] {
        stage.store(1);
        gif->SetEffectMark(1, true);
        stage.store(2);
    });
    kro_test::WaitUntil([&] { return stage.load() != 0; }, "the other thread starting");
    gif->Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    gif->Unlock();
    other.Join("the other thread");
    EXPECT_EQ(stage.load(), 2);
}

TEST_F(GifLockTest, FollowsTheTickCountWithoutAFixedTime) {
    ASSERT_TRUE(gif->InitBufferList(100, 100));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(1));
    const uint32_t before = kro::os::TickCount();
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    const uint32_t after = kro::os::TickCount();
    gif->Unlock();
    // With a delay of 1 ms from base time 0 the position is the tick count mod 100.
    const uint32_t moved = (static_cast<uint32_t>(gif->m_nCurIndex) + 100 - before % 100) % 100;
    EXPECT_LE(moved, after - before);
}

// The real tick count running across its 32-bit wrap, offset through the
// fault seam to stand 150 ms before it: the first call after the wrap
// restarts the cycle at the base index from the wrapped time (a library
// that kept counting from the old base would move on by the 150 ms and
// more), and the cycle then runs on from there.
TEST_F(GifLockTest, RestartsWhenTheTickCountWraps) {
    constexpr int32_t kFrames = 10;
    constexpr uint32_t kDelay = 100;
    ASSERT_TRUE(gif->InitBufferList(kFrames, kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(kDelay));
    gif->m_nBaseIndex = 3;
    kro::fault::OffsetTickCount(0u - 150u - kro::os::TickCount());
    const uint32_t base = kro::os::TickCount();
    ASSERT_GT(base, 0xFFFFFFFFu - 1000u);
    gif->m_dwBaseTime = base;
    sink.Clear();
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    const uint32_t firstAfter = kro::os::TickCount();
    gif->Unlock();
    ASSERT_GE(firstAfter, base) << "the clock wrapped before the first call";
    EXPECT_GE(gif->m_nCurIndex, 3);
    EXPECT_LE(gif->m_nCurIndex, static_cast<int32_t>(3 + (firstAfter - base) / kDelay));
    EXPECT_TRUE(sink.Lines().empty());

    while (kro::os::TickCount() >= base) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sink.Clear();
    const int32_t before = gif->m_nCurIndex;
    const uint32_t wrapped = kro::os::TickCount();
    if (gif->Lock(&storage, &w, &h)) gif->Unlock();
    const uint32_t wrappedAfter = kro::os::TickCount();
    EXPECT_GE(gif->m_dwBaseTime, wrapped);
    EXPECT_LE(gif->m_dwBaseTime, wrappedAfter);
    EXPECT_EQ(gif->m_nCurIndex, 3) << "from " << before;
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const kro_test::TraceLine line = kro_test::ParseTrace(lines[0]);
    ASSERT_TRUE(line.parsed) << kro_test::Narrow(lines[0]);
    EXPECT_EQ(line.text, "time value wrap around, currentTime : " + std::to_string(gif->m_dwBaseTime) +
                             ", m_dwBaseTime : " + std::to_string(static_cast<int32_t>(base)) + ", " +
                             Hex(gif));

    // On from the wrapped base time, one frame per delay.
    const uint32_t restart = gif->m_dwBaseTime;
    while (kro::os::TickCount() - restart < kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint32_t stepped = kro::os::TickCount();
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    const uint32_t steppedAfter = kro::os::TickCount();
    gif->Unlock();
    EXPECT_GE(gif->m_nCurIndex, static_cast<int32_t>(3 + (stepped - restart) / kDelay));
    EXPECT_LE(gif->m_nCurIndex, static_cast<int32_t>(3 + (steppedAfter - restart) / kDelay));
    EXPECT_EQ(static_cast<uint8_t*>(storage)[0], gif->m_nCurIndex);
}

// Frame 0 first on the tick count. Elapsed time counts from m_dwBaseTime,
// 0 at creation, so animating at once starts wherever the tick count since
// boot falls. Shown once standing (m_nBaseIndex 0), then a count change and
// back while animating: the base becomes the clock, the position stays 0.
TEST_F(GifLockTest, StartsAtFrameZeroOnTheTickCount) {
    const int32_t count = 4, delay = 60000;  // no step passes during the test
    ASSERT_TRUE(gif->InitBufferList(count, count));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    ASSERT_TRUE(gif->SetDelayTime(delay));
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(static_cast<uint8_t*>(storage)[0], 0);
    gif->Unlock();

    const uint32_t before = kro::os::TickCount();
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->UpdateBufferCount(count - 1));
    ASSERT_TRUE(gif->UpdateBufferCount(count));
    const uint32_t after = kro::os::TickCount();
    EXPECT_LE(gif->m_dwBaseTime - before, after - before);
    EXPECT_EQ(gif->m_nBaseIndex, 0);
    EXPECT_FALSE(gif->Lock(&storage, &w, &h)) << "frame 0 is due and already shown";

    // Steps count from that base: three delays on, frame 3.
    gif->m_dwFixedTime = gif->m_dwBaseTime + 3 * delay;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(static_cast<uint8_t*>(storage)[0], 3);
    gif->Unlock();
}

struct DelayCase {
    int32_t milliseconds;
    bool accepted;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.milliseconds << " ms"; }

class GifDelayTest : public GifLockTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(GifDelayTest, SetDelayTime) {
    const DelayCase c = GetParam();
    const std::string ms = std::to_string(c.milliseconds);
    const std::string self = Hex(gif);
    kro_test::LogCapture log;
    EXPECT_EQ(gif->SetDelayTime(c.milliseconds), c.accepted);
    EXPECT_EQ(gif->m_nDelayTime, c.accepted ? c.milliseconds : 33);
    std::vector<std::string> texts = {"nMillisecond : " + ms};
    if (c.accepted) {
        EXPECT_THAT(Untagged(log.Lines()), ElementsAre("[Gif][SetDelayTime] " + ms));
    } else {
        const std::string failed = "SetDelayTime failed!  Got " + ms + " milliseconds in argument!";
        EXPECT_THAT(Untagged(log.Lines()),
                    ElementsAre("[Gif][SetDelayTime] " + ms, "[Gif][SetDelayTime] " + failed));
        texts.push_back(failed);
    }
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const kro_test::TraceLine line = kro_test::ParseTrace(lines[i]);
        ASSERT_TRUE(line.parsed) << kro_test::Narrow(lines[i]);
        EXPECT_TRUE(kro_test::EndsWith(line.file, "gif_cycle.cpp")) << line.file;
        EXPECT_EQ(line.function, "CZEMGifBuffer::SetDelayTime");
        EXPECT_GT(line.line, 0);
        EXPECT_EQ(line.self, self);
        EXPECT_EQ(line.text, texts[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, GifDelayTest,
                         ::testing::Values(DelayCase{1, true}, DelayCase{250, true},
                                           DelayCase{INT32_MAX, true}, DelayCase{0, false},
                                           DelayCase{-5, false}, DelayCase{INT32_MIN, false}));

// The delay moves the cycle relative to the same base time.
TEST_F(GifLockTest, NewDelayKeepsTheBase) {
    ASSERT_TRUE(gif->InitBufferList(10, 10));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(100));
    gif->m_dwFixedTime = 600;
    void* storage;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->Unlock();
    EXPECT_EQ(gif->m_nCurIndex, 6);
    ASSERT_TRUE(gif->SetDelayTime(200));
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->Unlock();
    EXPECT_EQ(gif->m_nCurIndex, 3);
    EXPECT_EQ(gif->m_dwBaseTime, 0u);
}

// Lock hands out the entry's own storage pointer: the row table of a
// Chunked entry and the plane array of a Planar one.
TEST_F(GifLockTest, ChunkedAndPlanarEntriesHandOutTheirTables) {
    EnableChunks();
    IImageBuffer* chunked = nullptr;
    IImageBuffer* planar = nullptr;
    ASSERT_EQ(allocator->CreateImageBuffer(&chunked, 300, 2000, 4, Chunked), KRO_S_OK);
    owned.push_back(static_cast<kro::ImageBuffer*>(chunked));
    ASSERT_EQ(allocator->CreateImageBuffer(&planar, 300, 2000, 4, Planar), KRO_S_OK);
    owned.push_back(static_cast<kro::ImageBuffer*>(planar));
    auto* rows = static_cast<kro::ImageBuffer*>(chunked);
    auto* planes = static_cast<kro::ImageBuffer*>(planar);
    ASSERT_EQ(rows->m_nStorageKind, Chunked);
    ASSERT_EQ(planes->m_nStorageKind, Planar);
    ASSERT_TRUE(gif->InitBufferList(2, 2));
    ASSERT_TRUE(gif->SetBufferList(0, rows, false, false, false));
    ASSERT_TRUE(gif->SetBufferList(1, planes, false, false, false));
    struct Due {
        int32_t index;
        void* storage;
    };
    for (const Due& due : {Due{0, rows->m_ppLines}, Due{1, planes->m_ppPlanes}}) {
        gif->m_nBaseIndex = due.index;
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h)) << due.index;
        EXPECT_NE(storage, nullptr);
        EXPECT_EQ(storage, due.storage) << due.index;
        EXPECT_EQ(w, 300);
        EXPECT_EQ(h, 2000);
        gif->Unlock();
    }
}

}  // namespace
