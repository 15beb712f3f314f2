// The frame buffer object: creation, its messages, reference counting and
// what destruction releases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "animation/frame_buffer.h"
#include "gif_fixture.h"
#include "image/image_buffer.h"
#include "platform/fault.h"

using kro_test::Hex;
using kro_test::Untagged;
using ::testing::ElementsAre;

namespace {

// Adds nothing to GifTest. It gives these tests a suite name of their own and serves as the base
// that GifDestructionTest combines with a bool parameter.
class GifObjectTest : public kro_test::GifTest {};

TEST_F(GifObjectTest, NewBufferIsEmpty) {
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(gif->m_lRefCount, 1);
    EXPECT_EQ(gif->GetWidth(), 0);
    EXPECT_EQ(gif->GetHeight(), 0);
    EXPECT_EQ(gif->GetBytesPerPixel(), 0);
    EXPECT_FALSE(gif->QueryFlag());
    EXPECT_EQ(gif->GetBufferCount(), 0);
    EXPECT_EQ(gif->GetBuffer(0, true), nullptr);
    EXPECT_EQ(gif->m_nDelayTime, 33);
    EXPECT_EQ(gif->m_dwFixedTime, 0xFFFFFFFFu);
    // No list position is -1, so the first Lock of a playing buffer counts as a move even when
    // position 0 is due.
    EXPECT_EQ(gif->m_nCurIndex, -1);
    EXPECT_EQ(gif->m_nBufferMaxCount, 0);
    EXPECT_EQ(gif->m_ppBufferList, nullptr);
    EXPECT_EQ(gif->m_ppEffectList, nullptr);
    EXPECT_FALSE(gif->m_bAnimate);
    EXPECT_EQ(gif->m_dwBaseTime, 0u);
    EXPECT_EQ(gif->m_nBaseIndex, 0);
    EXPECT_FALSE(gif->m_bReleaseBuffer);
    EXPECT_TRUE(gif->m_vecEffectMark.empty());
    EXPECT_EQ(gif->m_nEffectPeriod, 0);
    EXPECT_EQ(gif->m_nEffectWindow, 0);
    EXPECT_EQ(gif->m_nJumpStep, 0);
    EXPECT_FALSE(gif->m_bEnableEffect);
    EXPECT_EQ(gif->m_nJumpOffset, 0);
    EXPECT_EQ(gif->m_pSyncBuffer, nullptr);
    // With no list set up the store is refused, and the count still at 1 shows that a refused
    // store takes no reference, although the last argument asks for one.
    kro::ImageBuffer* frame = Frame(1);
    EXPECT_FALSE(gif->SetBufferList(0, frame, false, false, true));
    EXPECT_EQ(frame->m_lRefCount, 1);
    // Values that Lock would not produce here show whether it writes its outputs. Without a list
    // it returns false and leaves all three alone, unlike a due entry that fails to map, where
    // they are set to null and 0.
    void* storage = reinterpret_cast<void*>(0x1);
    int32_t w = -1, h = -1;
    EXPECT_FALSE(gif->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(gif->Release(), 0);
}

TEST_F(GifObjectTest, MessagesOfALifetime) {
    // Capturing has to start before CreateGif, or the constructor's message would be missed.
    kro_test::LogCapture log;
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_NE(gif, nullptr);
    const std::string self = Hex(gif);
    EXPECT_EQ(gif->AddRef(), 2);
    EXPECT_EQ(gif->AddRef(), 3);
    EXPECT_EQ(gif->Release(), 2);
    EXPECT_EQ(gif->Release(), 1);
    EXPECT_EQ(gif->Release(), 0);
    // The exact order matters: the Release that reaches 0 reports the size first, then the
    // destructor logs, and then the list cleanup, which reports even though no list was ever set
    // up.
    EXPECT_THAT(
        Untagged(log.Lines()),
        ElementsAre("[Gif][  ctor  ] m_lRefCount=001, " + self, "[Gif][ AddRef ] m_lRefCount=002, " + self,
                    "[Gif][ AddRef ] m_lRefCount=003, " + self, "[Gif][ Release] m_lRefCount=002, " + self,
                    "[Gif][ Release] m_lRefCount=001, " + self,
                    "[Gif][ Release] m_lRefCount=000, " + self + ", (w,h,bpp)=(0,0,0) ",
                    "[Gif][  dtor  ] m_lRefCount=000, " + self,
                    "[Gif][ReleaseBufferList] bReleaseBuffer 0, bReleaseArray 1, " + self));
    EXPECT_TRUE(sink.Lines().empty());
}

TEST_F(GifObjectTest, CreationWithoutMemory) {
    kro_test::LogCapture log;
    kro::fault::FailNth(kro::fault::Op::Heap, 1);
    // A non-null start value proves that the failing call itself writes the null.
    IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
    EXPECT_EQ(allocator->CreateGifBuffer(&buffer), BUFFER_E_CREATE_FAILED);
    EXPECT_EQ(buffer, nullptr);
    // The constructor logs a line, so an empty log means that no object was constructed.
    EXPECT_TRUE(log.Lines().empty());
    // The next attempt has memory again.
    ASSERT_EQ(allocator->CreateGifBuffer(&buffer), KRO_S_OK);
    ASSERT_NE(dynamic_cast<kro::FrameBuffer*>(buffer), nullptr);
    EXPECT_EQ(buffer->Release(), 0);
}

TEST_F(GifObjectTest, ReleaseReportsTheLastStoredSize) {
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_TRUE(gif->InitBufferList(2, 2));
    ASSERT_TRUE(gif->SetBufferList(0, Frame(1, 7, 5), false, false, true));
    // The effect is stored last, so its 3x2 replaces the 7x5 of the frame: stores into either list
    // set the size, whatever the position.
    ASSERT_TRUE(gif->SetEffectList(1, Frame(2, 3, 2), false, false, true));
    gif->SetReleaseBuffer(true);
    // Started after the stores, so the first captured line is the buffer's final Release, ahead of
    // the messages of the entries it lets go.
    kro_test::LogCapture log;
    EXPECT_EQ(gif->Release(), 0);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(Untagged(log.Lines()[0]),
              "[Gif][ Release] m_lRefCount=000, " + Hex(gif) + ", (w,h,bpp)=(3,2,4) ");
}

// The same buffer at several positions and in both lists: destruction
// releases it once per position when asked to, and not at all otherwise.
class GifDestructionTest : public GifObjectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GifDestructionTest, ReleasesEachPositionOnlyWhenAsked) {
    const bool releaseBuffer = GetParam();
    kro::ImageBuffer* a = Frame(1);
    kro::ImageBuffer* b = Frame(2);
    kro::FrameBuffer* gif = CreateGif();
    ASSERT_TRUE(gif->InitBufferList(2, 4));
    ASSERT_TRUE(gif->SetBufferList(0, a, false, false, true));
    // Position 3 lies beyond the first argument of InitBufferList, 2, but within the second, 4.
    // The store is accepted, and destruction must reach that far too.
    ASSERT_TRUE(gif->SetBufferList(3, a, false, false, true));
    ASSERT_TRUE(gif->SetEffectList(1, a, false, false, true));
    ASSERT_TRUE(gif->SetEffectList(0, b, false, false, true));
    // One reference from creation plus one per store: 1 + 3 for a, 1 + 1 for b.
    ASSERT_EQ(a->m_lRefCount, 4);
    ASSERT_EQ(b->m_lRefCount, 2);
    gif->SetReleaseBuffer(releaseBuffer);
    kro_test::LogCapture log;
    EXPECT_EQ(gif->Release(), 0);
    // The creation's reference is never given to a list, so both frames outlive the buffer and
    // their counts can still be read here.
    EXPECT_EQ(a->m_lRefCount, releaseBuffer ? 1 : 4);
    EXPECT_EQ(b->m_lRefCount, releaseBuffer ? 1 : 2);
    EXPECT_EQ(log.Matching("[Gif][ReleaseBufferList] bReleaseBuffer " +
                           std::string(releaseBuffer ? "1" : "0") + ", bReleaseArray 1, " + Hex(gif))
                  .size(),
              1u);
    // Frames first, then effects, at each position in turn.
    const std::string releaseA = "[ Release] m_lRefCount=";
    std::vector<std::string> releases;
    // Only lines that start with the prefix count. The buffer's own Release message starts with
    // [Gif] and is left out.
    for (const std::string& line : Untagged(log.Lines()))
        if (line.rfind(releaseA, 0) == 0) releases.push_back(line);
    if (releaseBuffer) {
        // Must be an ASSERT, since the lines below index four entries. The counts follow the walk:
        // a goes 4 to 3, b 2 to 1, then a 3 to 2 and 2 to 1.
        ASSERT_EQ(releases.size(), 4u);
        EXPECT_NE(releases[0].find("=003, " + Hex(a)), std::string::npos);  // frame 0
        EXPECT_NE(releases[1].find("=001, " + Hex(b)), std::string::npos);  // effect 0
        EXPECT_NE(releases[2].find("=002, " + Hex(a)), std::string::npos);  // effect 1
        EXPECT_NE(releases[3].find("=001, " + Hex(a)), std::string::npos);  // frame 3
    } else {
        // Three references of a and one of b are left over. Dropping them brings both frames to 1,
        // the same state as in the other branch.
        EXPECT_TRUE(releases.empty());
        // The entries' own references are the test's to drop.
        for (int i = 0; i < 3; ++i) a->Release();
        b->Release();
    }
}

// The generator yields false and true, and the lambda turns each into a readable test name, which
// must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(ReleaseFlag, GifDestructionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReleaseBuffer" : "KeepBuffers";
                         });

TEST_F(GifObjectTest, DestructionReleasesTheSyncSource) {
    kro::FrameBuffer* source = CreateGif();
    kro::FrameBuffer* follower = CreateGif();
    follower->m_pSyncBuffer = source;
    // Assigning m_pSyncBuffer takes no reference, yet the follower's destruction drops one.
    // Without this AddRef that would use up the source's only reference, and the checks below
    // would read a destroyed object.
    source->AddRef();
    ASSERT_EQ(source->m_lRefCount, 2);
    EXPECT_EQ(follower->Release(), 0);
    EXPECT_EQ(source->m_lRefCount, 1);
    EXPECT_EQ(source->Release(), 0);
}

}  // namespace
