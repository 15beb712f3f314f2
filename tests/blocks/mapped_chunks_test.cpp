// The block store's chunks in named paging-file sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../image/section_probe.h"
#include "blocks/block_store.h"
#include "blocks/mapping_count.h"
#include "library_state.h"
#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/heap.h"
#include "platform/os.h"

using kro_test::LiveObjects;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Op = kro::fault::Op;

namespace {

// Every message expected below starts with this tag. The fault cases prepend it to their own
// texts, and kFailed is the line that closes a logged failure.
const std::string kTag = "[KroBlockBuffer]";
const std::string kFailed = kTag + "[error] can not allocate file map chunk";

// Read before a call, this is the baseline that shows whether the call spent a number. Read after
// a successful allocation, it is the uid in that allocation's base name.
int32_t MappingCount() { return kro::LoadRelaxed(&kro::g_lMappingCount); }

// Rebuilds the name the store should have chosen. It uses the calling thread's id, so it matches
// only when called on the thread that made the allocation. A chunk's section adds "-" and its
// index to this base.
std::wstring BaseName(int32_t uid) {
    char text[96];
    std::snprintf(text, sizeof(text), "CZEMImageBufferFMObject-%08x-%08x-uid%d", kro::os::ProcessId(),
                  kro::os::ThreadId(), uid);
    // Widening one char at a time is enough because the text is plain ASCII.
    const std::string narrow(text);
    return std::wstring(narrow.begin(), narrow.end());
}

// Gives each test a new store and an empty row table pointer. The store owns the chunks, while the
// table passed out through lines belongs to the fixture, which frees it in TearDown.
class MappedChunksTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        store = new KroBlockBuffer();  // constructed after the switch, so its messages show
    }
    void TearDown() override {
        delete store;
        // Only the table goes here: its entries pointed into the store's views and must not be
        // followed once the store is deleted. After a refused request lines is null, so this also
        // runs on null.
        kro::DeleteArray(lines);
        LibraryTest::TearDown();
    }
    KroBlockBuffer* store = nullptr;
    uint8_t** lines = nullptr;
};

// Expected figures, worked out by hand. For 4000 x 3000 x 3 a row is 12000 bytes, so 21 whole rows
// fit in 262144 and a chunk is 252000 bytes. 142 chunks hold 2982 rows, and the 143rd holds the
// last 18, or 216000 bytes.
struct Layout {
    int32_t w, h, bpp;
    int32_t chunks, rowsPerChunk, chunkBytes, lastBytes;
};

// GoogleTest finds this by argument lookup and prints the size in failure messages instead of raw
// bytes.
void PrintTo(const Layout& c, std::ostream* os) { *os << c.w << "x" << c.h << "x" << c.bpp; }

class MappedLayoutTest : public MappedChunksTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(MappedLayoutTest, OneSectionPerChunkNamedByIndex) {
    const Layout c = GetParam();
    const auto before = LiveObjects::Now();
    kro_test::LogCapture log;
    ASSERT_TRUE(kro::blocks::AllocateMappedChunks(*store, c.w, c.h, c.bpp, &lines));
    EXPECT_THAT(log.Lines(), IsEmpty());
    // Read after the allocation, since the call advances the counter before it forms the name.
    const std::wstring base = BaseName(MappingCount());
    EXPECT_EQ(std::wstring(store->m_szChunkMappingName), base);
    ASSERT_EQ(store->m_nChunkCount, c.chunks);
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + c.chunks);
    EXPECT_EQ(LiveObjects::Now().views, before.views + c.chunks);
    for (int32_t i = 0; i < c.chunks; ++i) {
        // The last section is only as long as its rows need.
        const uint64_t bytes = i == c.chunks - 1 ? c.lastBytes : c.chunkBytes;
        EXPECT_EQ(kro_test::SectionBytes(base + L"-" + std::to_wstring(i)), kro_test::ReportedBytes(bytes))
            << "chunk " << i;
        ASSERT_NE(store->m_ppChunks[i], nullptr);
        // A chunk is the mapped view itself, with no header or offset in front of it.
        EXPECT_EQ(store->m_ppChunks[i], store->m_ppMapViews[i]);
        EXPECT_NE(store->m_phFileMappings[i], nullptr);
    }
    // Indexes end at chunks - 1, so a section under the next index would be one too many.
    EXPECT_FALSE(kro_test::SectionExists(base + L"-" + std::to_wstring(c.chunks)));

    // Rows read as zero, lie in their chunk, and land in image order.
    const int32_t rowBytes = c.w * c.bpp;
    // With 21 rows of 12000 bytes per chunk, row 50 lies in chunk 2 as its row 8, at offset 96000.
    // Each row is checked for zero before it is filled, so a row that overlapped an earlier one
    // would find that row's pattern.
    for (int32_t r = 0; r < c.h; ++r) {
        ASSERT_EQ(lines[r], store->m_ppChunks[r / c.rowsPerChunk] + (r % c.rowsPerChunk) * rowBytes)
            << "row " << r;
        bool zero = true;
        for (int32_t k = 0; k < rowBytes; ++k) zero = zero && lines[r][k] == 0;
        ASSERT_TRUE(zero) << "row " << r;
        for (int32_t k = 0; k < rowBytes; ++k) lines[r][k] = static_cast<uint8_t>(r + k);
    }
    for (int32_t i = 0; i < c.chunks; ++i) {
        const int64_t bytes = i == c.chunks - 1 ? c.lastBytes : c.chunkBytes;
        // Sampling keeps the largest image, 48 million bytes, quick to check. 997 shares no factor
        // with the row lengths used here, so the samples drift across the columns.
        for (int64_t o = 0; o < bytes; o += 997) {
            // Chunks before the last are full and hold whole rows without padding, so this is the
            // byte's offset in the image. For 4000 x 3000 x 3, byte 997 of chunk 1 is image byte
            // 252997: row 21, column 997, value 1018 mod 256 = 250.
            const int64_t image = static_cast<int64_t>(i) * c.chunkBytes + o;
            ASSERT_EQ(store->m_ppChunks[i][o], static_cast<uint8_t>(image / rowBytes + image % rowBytes));
        }
    }
    // Freed here rather than in TearDown so that the release can be checked. From this point the
    // entries of lines dangle.
    kro::blocks::FreeChunks(*store);
    EXPECT_FALSE(kro_test::SectionExists(base + L"-0"));
    EXPECT_EQ(LiveObjects::Now(), before);
}

// The sizes cover full chunks only, a short last chunk, rows that do not divide the chunk limit, a
// single part-filled chunk, a row exactly one chunk long, and a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, MappedLayoutTest,
                         ::testing::Values(Layout{1024, 1024, 4, 16, 64, 262144, 262144},
                                           Layout{4000, 3000, 4, 188, 16, 256000, 128000},
                                           Layout{4000, 3000, 3, 143, 21, 252000, 216000},
                                           Layout{100, 100, 3, 1, 873, 261900, 30000},
                                           Layout{65536, 5, 4, 5, 1, 262144, 262144},
                                           Layout{1, 1, 1, 1, 262144, 262144, 1}));

TEST_F(MappedChunksTest, NextAllocationReleasesTheEarlierSections) {
    const auto before = LiveObjects::Now();
    ASSERT_TRUE(kro::blocks::AllocateMappedChunks(*store, 1024, 1024, 4, &lines));
    // Copied, because the next allocation writes its own base name into the same member.
    const std::wstring first = store->m_szChunkMappingName;
    ASSERT_TRUE(kro::blocks::AllocateMappedChunks(*store, 100, 100, 3, &lines));
    EXPECT_FALSE(kro_test::SectionExists(first + L"-0"));
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + 1);
    EXPECT_EQ(LiveObjects::Now().views, before.views + 1);
    EXPECT_EQ(lines[99], store->m_ppChunks[0] + 99 * 300);
}

// Requests refused before anything is named: the counter keeps its value,
// no section is made, the row table the pointer held is freed.
struct Refused {
    const char* what;
    int32_t w, h, bpp;
    // True when the refusal logs kFailed; a zero dimension is refused silently.
    bool message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class MappedRefusalTest : public MappedChunksTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(MappedRefusalTest, LeavesTheStoreEmpty) {
    const Refused& c = GetParam();
    const auto before = LiveObjects::Now();
    const int32_t count = MappingCount();
    // Not null on entry, so the null check after the call shows that the refusal cleared it.
    lines = kro::NewArray<uint8_t*>(4);  // an earlier row table
    kro_test::LogCapture log;
    EXPECT_FALSE(kro::blocks::AllocateMappedChunks(*store, c.w, c.h, c.bpp, &lines));
    EXPECT_EQ(lines, nullptr);
    EXPECT_EQ(log.Lines(), c.message ? std::vector<std::string>{kFailed} : std::vector<std::string>{});
    EXPECT_EQ(MappingCount(), count);
    EXPECT_EQ(store->m_ppChunks, nullptr);
    EXPECT_EQ(store->m_phFileMappings, nullptr);
    EXPECT_EQ(store->m_ppMapViews, nullptr);
    EXPECT_EQ(LiveObjects::Now(), before);
}

// 65537 x 4 is 262148 bytes, 4 more than a chunk may hold, so not even one row fits. GoogleTest
// allows only letters, digits and underscores in the generated names, which is why the labels have
// no spaces.
INSTANTIATE_TEST_SUITE_P(
    Requests, MappedRefusalTest,
    ::testing::Values(Refused{"ZeroWidth", 0, 10, 4, false}, Refused{"ZeroHeight", 10, 0, 4, false},
                      Refused{"ZeroBpp", 10, 10, 0, false}, Refused{"RowLongerThanAChunk", 65537, 5, 4, true},
                      Refused{"NegativeWidth", -1, 10, 4, true}, Refused{"NegativeHeight", 10, -10, 4, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(MappedChunksTest, EachArrayThatCannotBeAllocatedIsRefused) {
    const auto before = LiveObjects::Now();
    const int32_t count = MappingCount();
    // Chunks, rectangles, row table, handles, views: in this order.
    for (int nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        kro_test::LogCapture log;
        // The count starts anew each time a fault is set, so nth refers to this call's own
        // allocations.
        kro::fault::FailNth(Op::Heap, nth);
        EXPECT_FALSE(kro::blocks::AllocateMappedChunks(*store, 1024, 1024, 4, &lines));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{kFailed});
        EXPECT_EQ(lines, nullptr);
        // The arrays come before the base name, so a failure among them spends no number.
        EXPECT_EQ(MappingCount(), count);
        EXPECT_EQ(LiveObjects::Now(), before);
    }
    // Success with the sixth allocation set to fail shows that the five above are all the call
    // makes.
    kro::fault::FailNth(Op::Heap, 6);
    EXPECT_TRUE(kro::blocks::AllocateMappedChunks(*store, 1024, 1024, 4, &lines));
}

// OS failures after the base name was formed: everything made so far is
// released, the counter stays spent, the base name stays.
struct OsFault {
    const char* what;
    Op op;
    // Counted from 1, while the messages give the chunk index from 0: the fifth section is
    // reported as [4].
    int nth;
    // Texts expected before kFailed, without the tag; empty where the failing step logs nothing of
    // its own.
    std::vector<std::string> messages;
};

void PrintTo(const OsFault& c, std::ostream* os) { *os << c.what; }

class MappedFaultTest : public MappedChunksTest, public ::testing::WithParamInterface<OsFault> {};

TEST_P(MappedFaultTest, ReleasesEverythingMadeSoFar) {
    const OsFault& c = GetParam();
    const auto before = LiveObjects::Now();
    const int32_t count = MappingCount();
    kro_test::LogCapture log;
    kro::fault::FailNth(c.op, c.nth);
    // This size needs 188 chunks, so the cases with nth 188 fail on the last one, after 187
    // complete chunks that must be undone.
    EXPECT_FALSE(kro::blocks::AllocateMappedChunks(*store, 4000, 3000, 4, &lines));
    std::vector<std::string> expected;
    for (const std::string& m : c.messages) expected.push_back(kTag + m);
    expected.push_back(kFailed);
    EXPECT_EQ(log.Lines(), expected);
    EXPECT_EQ(lines, nullptr);
    EXPECT_EQ(MappingCount(), count + 1);
    EXPECT_EQ(std::wstring(store->m_szChunkMappingName), BaseName(count + 1));
    EXPECT_FALSE(kro_test::SectionExists(BaseName(count + 1) + L"-0"));
    EXPECT_EQ(store->m_ppChunks, nullptr);
    EXPECT_EQ(store->m_phFileMappings, nullptr);
    EXPECT_EQ(store->m_ppMapViews, nullptr);
    EXPECT_EQ(LiveObjects::Now(), before);
}

// The sizes in the messages follow from 16000-byte rows: 16 rows make 256000 bytes, and the last
// chunk's 8 rows make 128000.
INSTANTIATE_TEST_SUITE_P(
    Faults, MappedFaultTest,
    ::testing::Values(
        OsFault{
            "FirstSection",
            Op::Section,
            1,
            {"[CreateFileMappingViewBlock][Error][0]Could not create file mapping object!, size = 256000"}},
        OsFault{
            "FifthSection",
            Op::Section,
            5,
            {"[CreateFileMappingViewBlock][Error][4]Could not create file mapping object!, size = 256000"}},
        OsFault{
            "LastSection",
            Op::Section,
            188,
            {"[CreateFileMappingViewBlock][Error][187]Could not create file mapping object!, size = 128000"}},
        OsFault{"ThirdView",
                Op::MapView,
                3,
                {"[CreateFileMappingViewBlock][Error][2]Could not create file mapping view! size = 256000"}},
        OsFault{
            "LastView",
            Op::MapView,
            188,
            {"[CreateFileMappingViewBlock][Error][187]Could not create file mapping view! size = 128000"}},
        OsFault{"FirstCommit", Op::CommitView, 1, {}}, OsFault{"LastCommit", Op::CommitView, 188, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(MappedChunksTest, ViewBlockNeedsANameAndBothArrays) {
    kro_test::LogCapture log;
    // The store has allocated nothing yet, so the call is refused for want of the arrays although
    // a name is given.
    EXPECT_FALSE(kro::blocks::CreateFileMappingViewBlock(*store, L"CZEMImageBufferFMObject-x", 4096, 0));
    ASSERT_TRUE(kro::blocks::AllocateMappedChunks(*store, 16, 16, 4, &lines));
    // Taken after the allocation, so its section and view belong to the baseline. The arrays now
    // exist, which leaves the null name as the reason for the next refusal.
    const auto live = LiveObjects::Now();
    EXPECT_FALSE(kro::blocks::CreateFileMappingViewBlock(*store, nullptr, 4096, 0));
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_EQ(LiveObjects::Now(), live);
}

}  // namespace
