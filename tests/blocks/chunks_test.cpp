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
    const Failure failures[] = {
        {"chunk array", 4000, 3000, 4, Op::Heap, 1, {giveUp}},
        {"rectangle array", 4000, 3000, 4, Op::Heap, 2, {giveUp}},
        {"row table", 4000, 3000, 4, Op::Heap, 3, {giveUp}},
        {"first chunk", 4000, 3000, 4, Op::Pages, 1, {BlockLine("[error] bad allocate chunk 0"), giveUp}},
        // 65 chunks a reservation: the second starts at chunk 65, the third at 130.
        {"second region", 4000, 3000, 4, Op::Pages, 2, {BlockLine("[error] bad allocate chunk 65"), giveUp}},
        {"third region", 4000, 3000, 4, Op::Pages, 3, {BlockLine("[error] bad allocate chunk 130"), giveUp}},
        // 64 full chunks, then the last one alone.
        {"last chunk", 1024, 4160, 4, Op::Pages, 2, {BlockLine("[error] bad allocate chunk last"), giveUp}},
        {"the only chunk", 100, 100, 3, Op::Pages, 1, {BlockLine("[error] bad allocate chunk last"), giveUp}},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // A store that held chunks before the failed request, as after a
        // reallocation.
        ASSERT_TRUE(Allocate(16, 16, 4));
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
        const int32_t perRegion = kro::blocks::ChunksPerRegion(*store);
        EXPECT_EQ(kro_test::LiveObjects::Now().pages,
                  before.pages + (store->m_nChunkCount + perRegion - 1) / perRegion);
    }
}

TEST_F(ChunksTest, ReallocationAndRepeatedRelease) {
    ASSERT_TRUE(Allocate(4000, 3000, 4));
    ASSERT_TRUE(Allocate(1024, 1024, 4));
    EXPECT_EQ(kro_test::LiveObjects::Now().pages, before.pages + 1);  // 16 chunks, one reservation
    EXPECT_EQ(store->m_nChunkCount, 16);
    EXPECT_EQ(lines[1023], store->m_ppChunks[15] + 63 * 4096);
    kro::blocks::FreeChunks(*store);
    EXPECT_EQ(store->m_ppChunks, nullptr);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    kro::blocks::FreeChunks(*store);  // nothing left: does nothing
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    // The layout and the owner's table outlive the release.
    EXPECT_EQ(store->m_nChunkCount, 16);
    EXPECT_NE(lines, nullptr);
}

}  // namespace
