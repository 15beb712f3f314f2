// Making and releasing chunks: every failure releases what was made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "blocks/block_store.h"
#include "log_capture.h"
#include "platform/fault.h"

using kro_test::BlockLine;
using ::testing::ElementsAreArray;

namespace {

// Drives chunk allocation and release through the fixture's Allocate, which fills the shared store
// and row table. One test makes a chosen heap or page request fail and checks the messages, the
// nulled pointers and the live-object counts against the fixture's baseline. The other replaces a
// large layout with a smaller one, then frees twice.
class ChunksTest : public kro_test::BlockTest {};

struct Failure {
    const char* what;
    int32_t w, h, bpp;
    kro::fault::Op op;
    // Counts from 1 while chunk messages count from 0, so chunk 99 fails at the 100th page
    // request.
    int nth;
    std::vector<std::string> messages;
};

TEST_F(ChunksTest, EveryFailureReleasesWhatWasMade) {
    const std::string giveUp = BlockLine("[error] can not allocate chunk buffer");
    using kro::fault::Op;
    // At 4000 x 4 = 16000 bytes a row, 16 rows go in a chunk, so 3000 rows need 188 chunks, the
    // last holding 8.
    const Failure failures[] = {
        {"chunk array", 4000, 3000, 4, Op::Heap, 1, {giveUp}},
        {"rectangle array", 4000, 3000, 4, Op::Heap, 2, {giveUp}},
        {"row table", 4000, 3000, 4, Op::Heap, 3, {giveUp}},
        {"first chunk", 4000, 3000, 4, Op::Pages, 1, {BlockLine("[error] bad allocate chunk 0"), giveUp}},
        {"chunk 99", 4000, 3000, 4, Op::Pages, 100, {BlockLine("[error] bad allocate chunk 99"), giveUp}},
        {"last chunk", 4000, 3000, 4, Op::Pages, 188, {BlockLine("[error] bad allocate chunk last"), giveUp}},
        {"the only chunk", 100, 100, 3, Op::Pages, 1, {BlockLine("[error] bad allocate chunk last"), giveUp}},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // A store that held chunks before the failed request, as after a
        // reallocation.
        ASSERT_TRUE(Allocate(16, 16, 4));
        // Clears the fault state after the setup allocation, so the setup stays outside the
        // scenario being tested.
        kro::fault::Reset();
        kro::fault::FailNth(f.op, f.nth);
        kro_test::LogCapture log;
        EXPECT_FALSE(Allocate(f.w, f.h, f.bpp));
        EXPECT_THAT(log.Lines(), ElementsAreArray(f.messages));
        EXPECT_EQ(lines, nullptr);
        EXPECT_EQ(store->m_ppChunks, nullptr);
        EXPECT_EQ(store->m_pChunkRects, nullptr);
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
        // The store is usable again at once.
        kro::fault::Reset();
        ASSERT_TRUE(Allocate(f.w, f.h, f.bpp));
        EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + store->m_nChunkCount);
    }
}

TEST_F(ChunksTest, ReallocationAndRepeatedRelease) {
    ASSERT_TRUE(Allocate(4000, 3000, 4));
    ASSERT_TRUE(Allocate(1024, 1024, 4));
    // Only the new 16 chunks count; had the first layout's 188 stayed, the rise would be 204.
    EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + 16);
    EXPECT_EQ(store->m_nChunkCount, 16);
    // Each chunk holds 64 rows of 4096 bytes, so row 1023 is 15 * 64 + 63.
    EXPECT_EQ(lines[1023], store->m_ppChunks[15] + 63 * 4096);
    kro::blocks::FreeChunks(*store);
    EXPECT_EQ(store->m_ppChunks, nullptr);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    kro::blocks::FreeChunks(*store);  // nothing left: does nothing
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    // The layout and the owner's table outlive the release.
    EXPECT_EQ(store->m_nChunkCount, 16);
    // Its row pointers now lead into released chunks and must not be read; TearDown deletes the
    // table itself.
    EXPECT_NE(lines, nullptr);
}

}  // namespace
