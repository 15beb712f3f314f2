// The frame and effect lists: creation, bounds, storing and replacing
// entries, fetching them, and the cycle count with its rescaling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "animation/frame_buffer.h"
#include "gif_fixture.h"
#include "host_image.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "platform/os.h"

using kro_test::Hex;
using kro_test::Untagged;
using ::testing::ElementsAre;

namespace {

// Checks a frame buffer's two parallel lists by calling its methods, then reading its fields, the
// frames' reference counts and the captured debugger lines. Each test starts with a frame buffer
// that has no lists yet, so InitBufferList has to succeed before an entry can be stored or the
// cycle count changed. The frames come from the fixture, which keeps one reference to each: a
// count of 1 means that no list owns the frame, and a higher count shows which lists do. Tests
// that let a list take references must also see that they are given back, as the fixture gives
// back only its own.
class GifListsTest : public kro_test::OneGifTest {};

TEST_F(GifListsTest, InitBufferListRaisesTheCapacityToTheCount) {
    kro_test::LogCapture log;
    // The arguments are count, then capacity. A capacity of 1 cannot hold a cycle of 3, so it is
    // raised to 3.
    ASSERT_TRUE(gif->InitBufferList(3, 1));
    EXPECT_EQ(gif->GetBufferCount(), 3);
    EXPECT_EQ(gif->m_nBufferMaxCount, 3);
    ASSERT_NE(gif->m_ppBufferList, nullptr);
    ASSERT_NE(gif->m_ppEffectList, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gif->m_ppBufferList[i], nullptr);
        EXPECT_EQ(gif->m_ppEffectList[i], nullptr);
    }
    EXPECT_THAT(Untagged(log.Lines()),
                ElementsAre("[Gif][InitBufferList] m_nBufferCount=3, m_nBufferMaxCount=3, " + Hex(gif)));
    // Once in a buffer's life, whatever the arguments.
    CZEMImageBuffer** frames = gif->m_ppBufferList;
    log.Clear();
    // A larger request is refused like a smaller one. The array pointer compared below must stay
    // the same, since the entries already stored live in that array.
    EXPECT_FALSE(gif->InitBufferList(5, 10));
    EXPECT_FALSE(gif->InitBufferList(1, 1));
    EXPECT_EQ(gif->m_ppBufferList, frames);
    EXPECT_EQ(gif->GetBufferCount(), 3);
    EXPECT_EQ(gif->m_nBufferMaxCount, 3);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(GifListsTest, InitBufferListRefusesCountsBelowOne) {
    kro_test::LogCapture log;
    // The capacity of 8 is valid in each call, so the refusal is due to the count alone.
    for (int32_t count : {0, -1, INT32_MIN}) {
        EXPECT_FALSE(gif->InitBufferList(count, 8)) << count;
        EXPECT_EQ(gif->m_ppBufferList, nullptr);
        EXPECT_EQ(gif->GetBufferCount(), 0);
        EXPECT_EQ(gif->m_nBufferMaxCount, 0);
    }
    EXPECT_TRUE(log.Lines().empty());
    // The refusals above did not use up the one creation allowed. A capacity of 0 is accepted here
    // because only the count has to be at least 1.
    EXPECT_TRUE(gif->InitBufferList(1, 0));
}

// Either array failing leaves no list at all; the buffer stays usable and a
// later call can still create them.
TEST_F(GifListsTest, InitBufferListWithoutMemory) {
    // The two lists are separate allocations: 1 fails the first and 2 fails the second, when one
    // array already exists and must not remain in its member.
    for (int nth : {1, 2}) {
        kro::fault::FailNth(kro::fault::Op::Heap, nth);
        EXPECT_FALSE(gif->InitBufferList(2, 4)) << nth;
        EXPECT_EQ(gif->m_ppBufferList, nullptr);
        EXPECT_EQ(gif->m_ppEffectList, nullptr);
        EXPECT_EQ(gif->GetBufferCount(), 0);
        EXPECT_EQ(gif->m_nBufferMaxCount, 0);
        // With no lists the capacity is 0, so even index 0 is out of range for both setters.
        EXPECT_FALSE(gif->SetBufferList(0, Frame(1), false, false, false));
        EXPECT_FALSE(gif->SetEffectList(0, Frame(1), false, false, false));
        EXPECT_EQ(gif->GetBuffer(0, false), nullptr);
        void* storage;
        int32_t w, h;
        EXPECT_FALSE(gif->Lock(&storage, &w, &h));
    }
    // Zero turns the injected failure off, so the last call shows that the failed attempts left
    // nothing behind that blocks creation.
    kro::fault::FailNth(kro::fault::Op::Heap, 0);
    EXPECT_TRUE(gif->InitBufferList(2, 4));
}

struct BoundsCase {
    int32_t index;
    bool stored;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << "index " << c.index; }

class GifBoundsTest : public GifListsTest, public ::testing::WithParamInterface<BoundsCase> {};

// The bound is the capacity, not the cycle's count.
TEST_P(GifBoundsTest, BothListsStoreWithinTheCapacity) {
    const BoundsCase c = GetParam();
    // Count 2 and capacity 8 differ on purpose: index 7 lies outside the cycle but can be stored,
    // and index 8 is the first one refused.
    ASSERT_TRUE(gif->InitBufferList(2, 8));
    kro::ImageBuffer* frame = Frame(1, 3, 2);
    using Setter = bool (CZEMGifBuffer::*)(int32_t, IImageBuffer*, bool, bool, bool);
    // Pointers to members let one loop run the same checks on both lists, with the method name
    // that each is expected to log.
    const struct {
        Setter set;
        const char* name;
        CZEMImageBuffer** CZEMGifBuffer::*list;
    } lists[] = {{&CZEMGifBuffer::SetBufferList, "SetBufferList", &CZEMGifBuffer::m_ppBufferList},
                 {&CZEMGifBuffer::SetEffectList, "SetEffectList", &CZEMGifBuffer::m_ppEffectList}};
    for (const auto& list : lists) {
        kro_test::LogCapture log;
        const std::string name = list.name;
        // The last flag makes the list take a reference of its own. The index line is logged
        // before the range check, so it is expected for refused indices too.
        EXPECT_EQ((gif->*list.set)(c.index, frame, false, false, true), c.stored) << name;
        const std::string first = "[Gif][" + name + "] index " + std::to_string(c.index) + ", " + Hex(gif);
        if (c.stored) {
            EXPECT_EQ((gif->*list.list)[c.index], frame);
            EXPECT_THAT(Untagged(log.Lines()),
                        ElementsAre(first, ::testing::StartsWith("[ AddRef ]"),
                                    "[Gif][" + name + "] " + std::to_string(c.index) +
                                        " (w,h,bpp)=(3,2,4), " + Hex(frame) + ", 0, " + Hex(gif)));
        } else {
            EXPECT_THAT(Untagged(log.Lines()), ElementsAre(first));
        }
    }
    // Stored in both lists the frame has 3 references, the fixture's and one for each list. A
    // refused frame keeps just the fixture's.
    EXPECT_EQ(frame->m_lRefCount, c.stored ? 3 : 1);
    // The reported size comes from the stored frame, which is 3 wide, and stays 0 when nothing was
    // stored.
    EXPECT_EQ(gif->GetWidth(), c.stored ? 3 : 0);
    // The fixture releases only its own reference, so those taken by the lists are left to the
    // frame buffer.
    gif->SetReleaseBuffer(true);
}

INSTANTIATE_TEST_SUITE_P(Indices, GifBoundsTest,
                         ::testing::Values(BoundsCase{0, true}, BoundsCase{1, true}, BoundsCase{7, true},
                                           BoundsCase{8, false}, BoundsCase{-1, false},
                                           BoundsCase{INT32_MAX, false}, BoundsCase{INT32_MIN, false}));

TEST_F(GifListsTest, ReplacingAnEntry) {
    ASSERT_TRUE(gif->InitBufferList(2, 2));
    kro::ImageBuffer* a = Frame(1, 5, 4);
    kro::ImageBuffer* b = Frame(2, 6, 3);
    kro::ImageBuffer* c = Frame(3, 2, 2);
    // Counts for a: 1 from the fixture, 2 once the list takes its own. The next call replaces a
    // without releasing it, so the test must drop that reference itself.
    ASSERT_TRUE(gif->SetBufferList(0, a, false, false, true));
    ASSERT_EQ(a->m_lRefCount, 2);

    // Without bRelease the old entry keeps the reference the list held.
    ASSERT_TRUE(gif->SetBufferList(0, b, false, false, true));
    EXPECT_EQ(a->m_lRefCount, 2);
    EXPECT_EQ(gif->m_ppBufferList[0], b);
    a->Release();

    // With bRelease it is released, logged, and the new one stored.
    kro_test::LogCapture log;
    // The first flag releases the old entry, taking b from 2 to 1. The last flag is off, so c
    // stays at 1 and the list merely borrows the fixture's reference.
    ASSERT_TRUE(gif->SetBufferList(0, c, true, false, false));
    EXPECT_EQ(b->m_lRefCount, 1);
    EXPECT_EQ(c->m_lRefCount, 1);
    EXPECT_EQ(gif->m_ppBufferList[0], c);
    EXPECT_EQ(gif->GetWidth(), 2);
    EXPECT_THAT(Untagged(log.Lines()),
                ElementsAre("[Gif][SetBufferList] index 0, " + Hex(gif),
                            "[Gif][SetBufferList] Release " + Hex(b) + ", " + Hex(gif),
                            ::testing::StartsWith("[ Release] m_lRefCount=001, " + Hex(b)),
                            "[Gif][SetBufferList] 0 (w,h,bpp)=(2,2,4), " + Hex(c) + ", 1, " + Hex(gif)));

    // A null buffer empties the entry and keeps the reported size.
    c->AddRef();
    log.Clear();
    // Asking for a reference on a null buffer is harmless, and no size line is logged because
    // there is no size to report.
    ASSERT_TRUE(gif->SetBufferList(0, nullptr, true, true, true));
    EXPECT_EQ(gif->m_ppBufferList[0], nullptr);
    EXPECT_EQ(c->m_lRefCount, 1);
    EXPECT_EQ(gif->GetWidth(), 2);
    EXPECT_EQ(gif->GetHeight(), 2);
    EXPECT_EQ(gif->GetBytesPerPixel(), 4);
    EXPECT_THAT(Untagged(log.Lines()),
                ElementsAre("[Gif][SetBufferList] index 0, " + Hex(gif),
                            "[Gif][SetBufferList] Release " + Hex(c) + ", " + Hex(gif),
                            ::testing::StartsWith("[ Release] m_lRefCount=001, " + Hex(c))));

    // The effect list is a list of its own, with its own texts.
    log.Clear();
    // Storing an effect updates the reported size as well, so the width becomes 5 from a. Emptying
    // the entry afterwards leaves that width in place.
    ASSERT_TRUE(gif->SetEffectList(1, a, false, false, true));
    ASSERT_TRUE(gif->SetEffectList(1, nullptr, true, false, false));
    EXPECT_EQ(gif->m_ppBufferList[1], nullptr);
    EXPECT_EQ(gif->m_ppEffectList[1], nullptr);
    EXPECT_EQ(a->m_lRefCount, 1);
    EXPECT_EQ(gif->GetWidth(), 5);
    EXPECT_EQ(log.Matching("[Gif][SetEffectList] Release " + Hex(a) + ", " + Hex(gif)).size(), 1u);
}

// Only image buffers are entries: a frame buffer in the list would be
// swapped and handed out as if it had pixels.
TEST_F(GifListsTest, OnlyImageBuffersAreStored) {
    ASSERT_TRUE(gif->InitBufferList(1, 1));
    kro::ImageBuffer* frame = Frame(1);
    ASSERT_TRUE(gif->SetBufferList(0, frame, false, false, true));
    kro::FrameBuffer* other = CreateGif();
    // The release flag is set, yet the frame already stored must keep its 2 references: the type
    // is checked before the old entry is touched.
    EXPECT_FALSE(gif->SetBufferList(0, other, true, true, true));
    EXPECT_FALSE(gif->SetEffectList(0, other, true, true, true));
    EXPECT_EQ(other->m_lRefCount, 1);
    EXPECT_EQ(frame->m_lRefCount, 2);
    EXPECT_EQ(gif->m_ppBufferList[0], frame);
    EXPECT_EQ(gif->m_ppEffectList[0], nullptr);
    // The fixture does not track frame buffers made by CreateGif, so the test releases this one.
    other->Release();
    // Nor an object of the host's own, which is refused without a call.
    kro_test::HostImage foreign;
    EXPECT_FALSE(gif->SetBufferList(0, &foreign, true, true, true));
    EXPECT_FALSE(gif->SetEffectList(0, &foreign, true, true, true));
    // A count of zero calls shows that the object is recognised as foreign without using any of
    // its methods, not even AddRef or Release.
    EXPECT_EQ(foreign.calls, 0);
    EXPECT_EQ(gif->m_ppBufferList[0], frame);
    gif->SetReleaseBuffer(true);
}

// The index passed to GetBuffer, and the list entry it should reduce to in a cycle of 5.
struct ReduceCase {
    int32_t index;
    int32_t entry;
};

void PrintTo(const ReduceCase& c, std::ostream* os) { *os << "index " << c.index; }

class GifGetBufferTest : public GifListsTest, public ::testing::WithParamInterface<ReduceCase> {};

// Indices reduce into the cycle of 5, negative ones counting from its end;
// entries beyond the cycle and the effect list are never returned.
TEST_P(GifGetBufferTest, ReducesIntoTheCycle) {
    const ReduceCase c = GetParam();
    ASSERT_TRUE(gif->InitBufferList(5, 8));
    kro::ImageBuffer* frames[8];
    // All 8 entries of both lists are filled with distinct frames, so a result from beyond the
    // cycle or from the effect list would be a different pointer, not a null one.
    for (int i = 0; i < 8; ++i) {
        frames[i] = Frame(static_cast<uint8_t>(i));
        ASSERT_TRUE(gif->SetBufferList(i, frames[i], false, false, false));
        ASSERT_TRUE(gif->SetEffectList(i, Frame(static_cast<uint8_t>(100 + i)), false, false, false));
    }
    kro_test::LogCapture log;
    EXPECT_EQ(gif->GetBuffer(c.index, false), frames[c.entry]);
    EXPECT_EQ(frames[c.entry]->m_lRefCount, 1);
    // The second argument asks for a reference for the caller, which must be released. The call
    // with false left the count at 1.
    EXPECT_EQ(gif->GetBuffer(c.index, true), frames[c.entry]);
    EXPECT_EQ(frames[c.entry]->m_lRefCount, 2);
    frames[c.entry]->Release();
    EXPECT_EQ(Untagged(log.Lines()).front(), "[Gif][GetBuffer]");
}

// The remainder takes the sign of the index, so a negative one needs the cycle length added: -7
// leaves -2, which becomes 3. INT32_MIN leaves -3 and becomes 2, while -5 leaves 0 and stays 0.
INSTANTIATE_TEST_SUITE_P(Indices, GifGetBufferTest,
                         ::testing::Values(ReduceCase{0, 0}, ReduceCase{4, 4}, ReduceCase{5, 0},
                                           ReduceCase{12, 2}, ReduceCase{-1, 4}, ReduceCase{-5, 0},
                                           ReduceCase{-7, 3}, ReduceCase{INT32_MAX, 2},
                                           ReduceCase{INT32_MIN, 2}));

TEST_F(GifListsTest, GetBufferOfAnEmptyEntry) {
    ASSERT_TRUE(gif->InitBufferList(3, 3));
    ASSERT_TRUE(gif->SetEffectList(1, Frame(1), false, false, false));
    // Index 1 and index -2 both reduce to entry 1 in a cycle of 3. Its effect is set but its frame
    // is not, and the effect must not be returned instead.
    EXPECT_EQ(gif->GetBuffer(1, true), nullptr);
    EXPECT_EQ(gif->GetBuffer(-2, false), nullptr);
}

struct RescaleCase {
    int32_t oldCount;
    int32_t curIndex;  // -1: no Lock before the change
    int32_t newCount;
    // Expected position after the change: curIndex * newCount / oldCount, truncated toward zero.
    int32_t position;
};

void PrintTo(const RescaleCase& c, std::ostream* os) {
    *os << c.oldCount << " frames at " << c.curIndex << " to " << c.newCount;
}

class GifRescaleTest : public GifListsTest, public ::testing::WithParamInterface<RescaleCase> {};

// While animating, a count change keeps the same fraction of the cycle and
// restarts the base time at the current clock.
TEST_P(GifRescaleTest, KeepsTheFractionOfTheCycle) {
    const RescaleCase c = GetParam();
    ASSERT_TRUE(gif->InitBufferList(c.oldCount, 20));
    // The whole capacity is filled, so a Lock after the count grows still finds a frame at the new
    // position.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
    gif->m_bAnimate = true;
    ASSERT_TRUE(gif->SetDelayTime(100));
    void* storage;
    int32_t w, h;
    if (c.curIndex >= 0) {
        // With a delay of 100, a fixed clock of curIndex * 100 makes that frame due: index 5 at
        // time 500.
        gif->m_dwFixedTime = static_cast<uint32_t>(c.curIndex) * 100;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h));
        gif->Unlock();
        ASSERT_EQ(gif->m_nCurIndex, c.curIndex);
    }
    // A clock value away from the earlier Lock makes the restarted base time recognisable.
    gif->m_dwFixedTime = 7777;
    kro_test::LogCapture log;
    ASSERT_TRUE(gif->UpdateBufferCount(c.newCount));
    EXPECT_EQ(gif->m_nBaseIndex, c.position);
    EXPECT_EQ(gif->m_nCurIndex, c.position);
    EXPECT_EQ(gif->m_dwBaseTime, 7777u);
    EXPECT_EQ(gif->GetBufferCount(), c.newCount);
    EXPECT_THAT(Untagged(log.Lines()),
                ElementsAre("[Gif][UpdateBufferCount] nCount " + std::to_string(c.newCount) + ", " + Hex(gif),
                            "[Gif][UpdateBufferCount] m_nBufferCount=" + std::to_string(c.newCount) + ", " +
                                Hex(gif)));
    // The change alone hands out no frame: the next one is a full delay later.
    if (c.position >= 0) {
        EXPECT_FALSE(gif->Lock(&storage, &w, &h));
        gif->m_dwFixedTime = 7777 + 99;
        EXPECT_FALSE(gif->Lock(&storage, &w, &h));
        gif->m_dwFixedTime = 7777 + 100;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h));
        gif->Unlock();
        // The step wraps in the new cycle: position 6 of 7 goes on to 0, and position 10 of 20 to
        // 11.
        EXPECT_EQ(gif->m_nCurIndex, (c.position + 1) % c.newCount);
    }
}

// 9 of 10 frames rescaled to 7 gives 6.3, so 6. The unshown position -1 follows the same rule: -4
// / 10 gives 0, -3 / 2 gives -1 and -4 / 2 gives -2.
INSTANTIATE_TEST_SUITE_P(Counts, GifRescaleTest,
                         ::testing::Values(RescaleCase{10, 5, 20, 10}, RescaleCase{10, 5, 4, 2},
                                           RescaleCase{10, 9, 7, 6}, RescaleCase{10, -1, 4, 0},
                                           RescaleCase{2, -1, 3, -1}, RescaleCase{2, -1, 4, -2}));

TEST_F(GifListsTest, RescaleOnTheTickCount) {
    ASSERT_TRUE(gif->InitBufferList(4, 8));
    gif->m_bAnimate = true;
    const uint32_t before = kro::os::TickCount();
    ASSERT_TRUE(gif->UpdateBufferCount(8));
    const uint32_t after = kro::os::TickCount();
    // Unsigned differences keep this valid when the tick count wraps between the readings. A base
    // time earlier than before would turn into a huge value and fail.
    EXPECT_LE(gif->m_dwBaseTime - before, after - before);
}

// Refused counts change nothing; without animation a valid count changes
// only the count.
TEST_F(GifListsTest, UpdateBufferCountRefusals) {
    kro_test::LogCapture log;
    // Without lists the capacity is 0, so even a count of 1 is too large.
    for (int32_t count : {0, 1, -1}) EXPECT_FALSE(gif->UpdateBufferCount(count)) << "no lists, " << count;
    EXPECT_EQ(gif->GetBufferCount(), 0);

    ASSERT_TRUE(gif->InitBufferList(4, 6));
    gif->m_bAnimate = true;
    // These values are planted directly, with a clock different from the base time, so that a
    // refused call that rescaled anything would show.
    gif->m_nBaseIndex = 3;
    gif->m_nCurIndex = 3;
    gif->m_dwBaseTime = 500;
    gif->m_dwFixedTime = 900;
    log.Clear();
    // 4 is the current count, 7 exceeds the capacity of 6, and the rest are below one.
    for (int32_t count : {4, 7, 0, -1, INT32_MIN}) {
        EXPECT_FALSE(gif->UpdateBufferCount(count)) << count;
        EXPECT_EQ(gif->GetBufferCount(), 4);
        EXPECT_EQ(gif->m_nBaseIndex, 3);
        EXPECT_EQ(gif->m_nCurIndex, 3);
        EXPECT_EQ(gif->m_dwBaseTime, 500u);
    }
    // Each of the five refused calls logs its request, but the line with the resulting count
    // appears only after a change.
    EXPECT_EQ(log.Matching("[Gif][UpdateBufferCount] nCount ").size(), 5u);
    EXPECT_TRUE(log.Matching("m_nBufferCount=").empty());

    gif->m_bAnimate = false;
    // 6 equals the capacity and is accepted. While animating, position 3 of 4 would have become 4
    // and the base time 900; here both stay as they were.
    EXPECT_TRUE(gif->UpdateBufferCount(6));
    EXPECT_EQ(gif->GetBufferCount(), 6);
    EXPECT_EQ(gif->m_nBaseIndex, 3);
    EXPECT_EQ(gif->m_nCurIndex, 3);
    EXPECT_EQ(gif->m_dwBaseTime, 500u);
}

}  // namespace
