// Effect configuration: the marks and the parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "failing_new.h"
#include "gif_fixture.h"

namespace {

class GifEffectsTest : public kro_test::OneGifTest {
protected:
    std::vector<bool> Marks() const {
        std::vector<bool> marks;
        for (size_t i = 0; i < gif->m_vecEffectMark.size(); ++i) marks.push_back(gif->m_vecEffectMark[i]);
        return marks;
    }
};

TEST_F(GifEffectsTest, MarksGrowAndStay) {
    kro_test::LogCapture log;
    gif->SetEffectMark(10, true);
    std::vector<bool> expected(11, false);
    expected[10] = true;
    EXPECT_EQ(Marks(), expected);
    gif->SetEffectMark(3, false);
    EXPECT_EQ(Marks(), expected);
    gif->SetEffectMark(3, true);
    gif->SetEffectMark(10, false);
    expected[3] = true;
    expected[10] = false;
    EXPECT_EQ(Marks(), expected);
    EXPECT_TRUE(log.Lines().empty());
}

// Marks on both sides of storage-word boundaries keep their neighbours.
TEST_F(GifEffectsTest, MarksAcrossWordBoundaries) {
    std::vector<bool> expected(201, false);
    for (int32_t index : {63, 64, 127, 128, 200, 0}) {
        gif->SetEffectMark(index, true);
        expected[static_cast<size_t>(index)] = true;
    }
    gif->SetEffectMark(64, false);
    expected[64] = false;
    EXPECT_EQ(Marks(), expected);
}

TEST_F(GifEffectsTest, NegativeIndexLeavesTheMarks) {
    gif->SetEffectMark(2, true);
    const std::vector<bool> before = Marks();
    for (int32_t index : {-1, -2, INT32_MIN}) gif->SetEffectMark(index, true);
    EXPECT_EQ(Marks(), before);
}

TEST_F(GifEffectsTest, GrowthThatCannotAllocateLeavesTheMarks) {
    gif->SetEffectMark(5, true);
    const std::vector<bool> before = Marks();
    const int refused = kro_test::RefusedAllocations();
    {
        kro_test::FailingNew failing;
        gif->SetEffectMark(100000, true);
        // Within the marks nothing allocates: setting one still works.
        gif->SetEffectMark(1, true);
    }
    EXPECT_GT(kro_test::RefusedAllocations(), refused);
    std::vector<bool> expected = before;
    expected[1] = true;
    EXPECT_EQ(Marks(), expected);
    // The buffer is still usable afterwards.
    gif->SetEffectMark(7, true);
    EXPECT_EQ(Marks().size(), 8u);
}

TEST_F(GifEffectsTest, SetEffectParamsClearsTheJumpOffset) {
    gif->SetEffectParams(4, 2, 3);
    EXPECT_EQ(gif->m_nEffectPeriod, 4);
    EXPECT_EQ(gif->m_nEffectWindow, 2);
    EXPECT_EQ(gif->m_nJumpStep, 3);
    gif->m_nJumpOffset = 9;
    gif->SetEffectParams(4, 2, 3);
    EXPECT_EQ(gif->m_nJumpOffset, 0);
    gif->SetEffectParams(-1, -2, -3);
    EXPECT_EQ(gif->m_nEffectPeriod, -1);
    EXPECT_EQ(gif->m_nEffectWindow, -2);
    EXPECT_EQ(gif->m_nJumpStep, -3);
}

// Jumps wrap like the rest of the position arithmetic.
TEST_F(GifEffectsTest, JumpOffsetWraps) {
    ASSERT_TRUE(gif->InitBufferList(4, 4));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(gif->SetBufferList(i, Frame(i), false, false, false));
        ASSERT_TRUE(gif->SetEffectList(i, Frame(100 + i), false, false, false));
    }
    gif->m_bAnimate = true;
    gif->m_bEnableEffect = true;
    ASSERT_TRUE(gif->SetDelayTime(10));
    gif->SetEffectParams(0, 1, INT32_MAX);
    gif->SetEffectMark(1, true);
    gif->SetEffectMark(3, true);
    void* storage;
    int32_t w, h;
    gif->m_dwFixedTime = 0;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->Unlock();
    EXPECT_EQ(gif->m_nJumpOffset, INT32_MAX);
    gif->m_dwFixedTime = 20;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->Unlock();
    EXPECT_EQ(gif->m_nCurIndex, 1);
    EXPECT_EQ(gif->m_nJumpOffset, -2);
}

}  // namespace

// Sets mark index in the buffer and in expected: true, except that a second
// request for the index toggled clears it again.
void SetMarkAsExpected(CZEMGifBuffer* gif, int32_t index, int32_t toggled, std::vector<bool>& expected) {
    const size_t i = static_cast<size_t>(index);
    const bool mark = index != toggled || expected.size() <= i || !expected[i];
    gif->SetEffectMark(index, mark);
    if (expected.size() <= i) expected.resize(i + 1);
    expected[i] = mark;
}

#if !defined(_WIN32)
// A GCC host declares the member as libstdc++'s std::vector<bool> and reads
// the marks through it. (The Windows build's bytes are MSVC's vector, read
// by the MSVC-ABI host.)
TEST_F(GifEffectsTest, HostReadsTheMarksThroughStdVectorBool) {
    static_assert(sizeof(std::vector<bool>) == sizeof(KroEffectMarks), "the host's vector");
    // The host's declaration of the member, at the member's address.
    const void* member = &gif->m_vecEffectMark;
    const auto& host = *static_cast<const std::vector<bool>*>(member);
    EXPECT_EQ(host.size(), 0u);
    EXPECT_TRUE(host.empty());
    // Lengths inside a word, at its end and past it; the marks of each.
    std::vector<bool> expected;
    for (int32_t index : {10, 63, 64, 0, 127, 128, 200, 64, 1000}) {
        SetMarkAsExpected(gif, index, 64, expected);
        SCOPED_TRACE(::testing::Message() << "after mark " << index);
        ASSERT_EQ(host.size(), expected.size());
        EXPECT_EQ(std::vector<bool>(host.begin(), host.end()), expected);
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(host[i], expected[i]) << "mark " << i;
        EXPECT_GE(host.capacity(), host.size());
    }
}
#else
// MSVC's release std::vector<bool>, as the MSVC-ABI host declares it: a
// std::vector<unsigned int> of exactly the words in use, then the count.
struct MsvcVectorBool {
    const uint32_t* first;
    const uint32_t* last;
    const uint32_t* end;
    size_t size;
};
static_assert(sizeof(MsvcVectorBool) == sizeof(KroEffectMarks), "the MSVC host's vector");

TEST_F(GifEffectsTest, MarksHaveTheRepresentationOfMsvcsVector) {
    const void* member = &gif->m_vecEffectMark;
    const auto& host = *static_cast<const MsvcVectorBool*>(member);
    EXPECT_EQ(host.size, 0u);
    std::vector<bool> expected;
    for (int32_t index : {10, 31, 32, 0, 63, 64, 200, 32, 1000}) {
        SetMarkAsExpected(gif, index, 32, expected);
        SCOPED_TRACE(::testing::Message() << "after mark " << index);
        ASSERT_EQ(host.size, expected.size());
        EXPECT_EQ(static_cast<size_t>(host.last - host.first), (expected.size() + 31) / 32);
        EXPECT_GE(host.end, host.last);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(((host.first[i / 32] >> (i % 32)) & 1u) != 0, expected[i]) << "mark " << i;
    }
}
#endif
