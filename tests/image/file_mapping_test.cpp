// File-mapped storage made by the allocator's slot 1: names, the mapping
// counter, the kinds, and every failure leaving nothing open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "image/image_buffer.h"
#include "machine_memory.h"
#include "mapping_fixture.h"
#include "platform/delete_object.h"
#include "platform/fault.h"

using kro_test::Hex;
using kro_test::kImageTag;
using kro_test::LiveObjects;
using kro_test::MappingCount;
using kro_test::Narrow;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using Op = kro::fault::Op;

namespace {

// Checks pixel storage kept in named sections, made through CreateMapped, the allocator or
// FileMappingAllocate itself. A Contiguous buffer is one section with one view, a Chunked one has
// a section and a view per chunk once EnableChunks has run, and a Planar request ends in process
// memory. Expected names are rebuilt from process, thread, size and the mapping counter, so
// MappingCount is read after the allocation that advanced it. Derived suites feed in sizes,
// refused requests and injected failures. LiveObjects snapshots from before and after show whether
// a section or view stayed open.
class FileMappingTest : public kro_test::MappingTest {};

using kro::fault::Live;
using kro::fault::LiveBytes;
using kro::fault::LiveCount;

// How many objects of a kind are alive and their bytes.
struct Tally {
    int64_t count, bytes;
    // Count and bytes must both agree, so one large object does not pass for several small ones.
    bool operator==(const Tally& o) const { return count == o.count && bytes == o.bytes; }
};
// Makes two separate reads, so the pair is consistent only while no other thread creates or frees
// such objects.
Tally TallyOf(Live what) { return Tally{LiveCount(what), LiveBytes(what)}; }
// GoogleTest finds this by argument-dependent lookup and uses it to show a failed comparison
// readably.
void PrintTo(const Tally& t, std::ostream* os) { *os << t.count << " of " << t.bytes << " bytes"; }

// The 64-bit length lets it scan more than 4 GiB. With n = 0 it answers true without touching p.
bool AllZero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST_F(FileMappingTest, ContiguousBufferIsOneNamedCommittedSection) {
    const auto before = LiveObjects::Now();
    // Baselines for the differences below, so objects that were already alive do not disturb the
    // checks.
    const Tally reserveOnly = TallyOf(Live::ReserveOnlySections);
    const Tally sections = TallyOf(Live::Sections);
    const Tally views = TallyOf(Live::Views);
    kro_test::LogCapture log;
    kro::ImageBuffer* buffer = CreateMapped(1024, 1024, 4);
    ASSERT_NE(buffer, nullptr);
    // The size in the name is 1024 x 1024 x 4 = 4194304. The counter is read after creation and so
    // equals the one this buffer took.
    const std::wstring name =
        kro_test::ContiguousName(kro::os::ProcessId(), kro::os::ThreadId(), 4194304, MappingCount());
    EXPECT_EQ(std::wstring(buffer->GetMappingName()), name);
    EXPECT_EQ(kro_test::SectionBytes(name), kro_test::ReportedBytes(4194304u));
    EXPECT_EQ(buffer->GetBlockCount(), 1);
    EXPECT_EQ(buffer->GetBlockSize(), 4194304);
    EXPECT_EQ(buffer->m_nStorageKind, Contiguous);
    EXPECT_EQ(buffer->m_pData, buffer->m_pMapView);
    // The view stays mapped after creation, so the first Lock has nothing to bring back.
    EXPECT_FALSE(buffer->NeedsSwapIn());
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + 1);
    EXPECT_EQ(LiveObjects::Now().views, before.views + 1);
    // Created with its pages reserved only, then committed through its view.
    EXPECT_EQ(LiveCount(Live::ReserveOnlySections), reserveOnly.count + 1);
    EXPECT_EQ(LiveBytes(Live::ReserveOnlySections), reserveOnly.bytes + 4194304);
    EXPECT_EQ(LiveBytes(Live::Sections), sections.bytes + 4194304);
    EXPECT_EQ(LiveBytes(Live::Views), views.bytes + 4194304);
    // A single call commits the whole 4 MiB; there is no commit per row.
    EXPECT_EQ(kro::fault::Calls(Op::CommitView), 1);

    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, buffer->m_pData);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 1024);
    EXPECT_TRUE(AllZero(buffer->m_pData, 4194304));
    // A row is 1024 x 4 = 4096 bytes. ASSERT stops at the first wrong row instead of reporting up
    // to 1024 of them.
    for (int r = 0; r < 1024; ++r) ASSERT_EQ(buffer->m_ppLines[r], buffer->m_pData + r * 4096);
    buffer->Unlock();
    // Compared before Release, because destroying the buffer logs more and this list must match
    // exactly.
    EXPECT_THAT(log.Lines(), ElementsAre(StartsWith(kImageTag + "[  ctor  ]"),
                                         kImageTag + "[FileMappingAllocate] 1024 x 1024 x 4, " + Hex(buffer) +
                                             ", (" + Hex(buffer->m_pData) + ")"));
    buffer->Release();
    // The name disappears with the last reference, so no handle to the section is left open.
    EXPECT_FALSE(kro_test::SectionExists(name));
    EXPECT_EQ(LiveObjects::Now(), before);
}

// Sizes of 2^31 bytes and more: the name shows the low 32 bits as a signed
// number, the section has the full size. On POSIX the pages cost nothing
// until touched; Windows charges the commit and may refuse.
struct NameCase {
    int32_t w, h, bpp;
    // The low 32 bits of the size read as a signed number. 3000 x 200000 x 4 is 2400000000, which
    // less 2^32 gives -1894967296.
    int32_t len;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.w << "x" << c.h << "x" << c.bpp; }

class NameLengthTest : public FileMappingTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameLengthTest, ShowsTheLow32BitsOfTheSize) {
    const NameCase c = GetParam();
    // Widening the first factor makes the whole product 64-bit; in int32_t, four of the five sizes
    // would overflow.
    const uint64_t size = static_cast<uint64_t>(c.w) * c.h * c.bpp;
    kro::ImageBuffer* buffer = CreateMapped(c.w, c.h, c.bpp);
    if (buffer == nullptr) {
        const std::string beyond = kro_test::BeyondThisMachine(size, kro_test::Backed::InSections);
        if (!beyond.empty()) GTEST_SKIP() << beyond;
    }
    ASSERT_NE(buffer, nullptr) << size << " bytes refused, which this machine can back";
    const std::wstring name = buffer->GetMappingName();
    EXPECT_EQ(name,
              kro_test::ContiguousName(kro::os::ProcessId(), kro::os::ThreadId(), c.len, MappingCount()));
    // The section is checked against the full 64-bit size, although the name carries only its low
    // half.
    EXPECT_EQ(kro_test::SectionBytes(name), kro_test::ReportedBytes(size));
    // The last byte of the last row lies inside the view.
    uint8_t* last = buffer->m_ppLines[c.h - 1] + static_cast<uint64_t>(c.w) * c.bpp - 1;
    // Reaches the same byte by two routes, the row table and the pixel base, which agree only if
    // the row offsets were not cut to 32 bits.
    EXPECT_EQ(last, buffer->m_pData + size - 1);
    *last = 0xA5;
    EXPECT_EQ(buffer->m_pData[size - 1], 0xA5);
    buffer->Release();
}

// One size fits a signed 32-bit number; the others lie at 2^31, between 2^31 and 2^32, at exactly
// 2^32, where the name shows 0, and beyond, where 4800000000 less 2^32 shows as 505032704.
INSTANTIATE_TEST_SUITE_P(Sizes, NameLengthTest,
                         ::testing::Values(NameCase{1024, 1024, 4, 4194304},
                                           NameCase{32768, 16384, 4, INT32_MIN},  // 2^31
                                           NameCase{3000, 200000, 4, -1894967296},
                                           NameCase{65536, 16384, 4, 0},  // exactly 2^32
                                           NameCase{40000, 30000, 4, 505032704}));

TEST_F(FileMappingTest, NamesCarryTheCallingThread) {
    // With the switch off, the Chunked request below would become a Contiguous section and get the
    // other form of name.
    EnableChunks();
    std::wstring contiguous, chunked;
    uint32_t tid = 0;
    kro_test::BoundedThread worker([&] {
        tid = kro::os::ThreadId();
        kro::ImageBuffer* a = CreateMapped(16, 16, 4);
        kro::ImageBuffer* b = CreateMapped(16, 16, 4, Chunked);
        // The name is copied into a string that outlives the buffer, since the buffer is released
        // inside the worker. A failed allocation leaves the string empty, and the comparison after
        // the join reports it.
        if (a != nullptr) contiguous = a->GetMappingName();
        if (b != nullptr) chunked = b->GetMappingName();
        if (a != nullptr) a->Release();
        if (b != nullptr) b->Release();
    });
    worker.Join("the worker thread");
    // Without two different thread ids, the names could not show which thread they carry.
    ASSERT_NE(tid, kro::os::ThreadId());
    const int32_t cnt = MappingCount();
    // The contiguous buffer was made first and took cnt - 1; the chunked one took cnt. The first
    // name also shows the size, 16 x 16 x 4 = 1024, while a chunk base name has none.
    EXPECT_EQ(contiguous, kro_test::ContiguousName(kro::os::ProcessId(), tid, 1024, cnt - 1));
    EXPECT_EQ(chunked, kro_test::ChunkBaseName(kro::os::ProcessId(), tid, cnt));
}

TEST_F(FileMappingTest, EveryAllocationOfEitherKindTakesTheNextCount) {
    EnableChunks();
    std::vector<kro::ImageBuffer*> buffers;
    int32_t expected = MappingCount();
    // In this order each kind follows both itself and the other, which shows one counter shared by
    // the two and not one for each.
    for (int32_t kind : {Contiguous, Chunked, Chunked, Contiguous, Contiguous, Chunked}) {
        kro::ImageBuffer* buffer = CreateMapped(64, 64, 4, kind);
        ASSERT_NE(buffer, nullptr);
        // The buffers stay alive until the end, so the six names exist side by side.
        buffers.push_back(buffer);
        ++expected;
        EXPECT_EQ(kro_test::CounterInName(buffer->GetMappingName()), expected) << "kind " << kind;
        EXPECT_EQ(MappingCount(), expected);
    }
    for (kro::ImageBuffer* buffer : buffers) buffer->Release();
}

// Refusals through slot 1: the status, the messages between the
// constructor's and the destructor's, what the counter did, nothing left.
struct RefusalCase {
    const char* what;
    int32_t w, h, bpp, kind;
    // 1 when the request gets as far as taking a number for its name, 0 when it is turned away
    // earlier.
    int32_t counterStep;
    std::vector<std::string> messages;  // "@" stands for the buffer's address
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class RefusalTest : public FileMappingTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, DestroysTheBufferAndLeavesNothing) {
    const RefusalCase& c = GetParam();
    EnableChunks();
    const auto before = LiveObjects::Now();
    const int32_t count = MappingCount();
    kro_test::LogCapture log;
    // A non-null start value, so that the null found afterwards proves the failing call cleared
    // the output.
    IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
    EXPECT_EQ(allocator->CreateFileMappingImageBuffer(&buffer, c.w, c.h, c.bpp, c.kind),
              BUFFER_E_CREATE_FAILED);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(MappingCount(), count + c.counterStep);
    EXPECT_EQ(LiveObjects::Now(), before);

    const auto lines = log.Lines();
    // The two extra lines are the constructor's and the destructor's. Asserting the count first
    // keeps the indexing below within the list.
    ASSERT_EQ(lines.size(), c.messages.size() + 2);
    const std::string ctor = kImageTag + "[  ctor  ] m_lRefCount=001, ";
    ASSERT_THAT(lines.front(), StartsWith(ctor));
    // The allocator has already destroyed the buffer and handed back null, so its address can only
    // be taken from the constructor's line.
    const std::string self = lines.front().substr(ctor.size());
    // The same address in the last line shows that the very object that was constructed has been
    // destroyed.
    EXPECT_EQ(lines.back(), kImageTag + "[  dtor  ] m_lRefCount=-01, " + self);
    for (size_t i = 0; i < c.messages.size(); ++i) {
        std::string expected = c.messages[i];
        const size_t at = expected.find('@');
        if (at != std::string::npos) expected.replace(at, 1, self);
        // Only the beginning is compared, because some messages go on with a system error number
        // that differs between platforms.
        EXPECT_THAT(lines[i + 1], StartsWith(kImageTag + expected));
    }
}

// The Contiguous refusals spend a count, because the name is taken before the section is refused.
// Unknown kinds log nothing, and most Chunked refusals come before naming. A row of 65537 x 4 =
// 262148 bytes is 4 more than a chunk's 262144. The lambda turns what into the test's name, so it
// must hold only characters that are valid there.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        RefusalCase{"ZeroWidth",
                    0,
                    10,
                    4,
                    Contiguous,
                    1,
                    {"[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"}},
        // Products no system can hold: 2^93 and (2^32 - 1)^3 bytes, or 2^48.
        RefusalCase{"HugeProduct",
                    INT32_MIN,
                    INT32_MIN,
                    INT32_MIN,
                    Contiguous,
                    1,
                    {"[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"}},
        RefusalCase{"AllMinusOne",
                    -1,
                    -1,
                    -1,
                    Contiguous,
                    1,
                    {"[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"}},
        RefusalCase{"BeyondTheAddressSpace", 65536, 65536, 65536, Contiguous, 1, {"[FileMappingAllocate] "}},
        RefusalCase{"UnknownKind", 8, 8, 4, 3, 0, {}}, RefusalCase{"NegativeKind", 8, 8, 4, -1, 0, {}},
        RefusalCase{"ChunkedZeroWidth",
                    0,
                    10,
                    4,
                    Chunked,
                    0,
                    {"[ChunkFileMappingAllocate][Fail] 0 x 10 x 4, @, (0)"}},
        RefusalCase{"ChunkedRowLongerThanAChunk",
                    65537,
                    5,
                    4,
                    Chunked,
                    0,
                    {"[error] can not allocate file map chunk",
                     "[ChunkFileMappingAllocate][Fail] 65537 x 5 x 4, @, (0)"}},
        RefusalCase{"ChunkedNegativeHeight",
                    16,
                    -3,
                    4,
                    Chunked,
                    0,
                    {"[error] can not allocate file map chunk",
                     "[ChunkFileMappingAllocate][Fail] 16 x -3 x 4, @, (0)"}},
        // 262 GB in chunks of one row each, refused before any section is
        // made, as though its first chunk had failed: named, the counter spent.
        RefusalCase{
            "ChunkedBeyondTheSystem",
            65536,
            1000000,
            4,
            Chunked,
            1,
            {"[CreateFileMappingViewBlock][Error][0]Could not create file mapping object!, size = 262144",
             "[error] can not allocate file map chunk",
             "[ChunkFileMappingAllocate][Fail] 65536 x 1000000 x 4, @, (0)"}}),
    [](const auto& info) { return std::string(info.param.what); });

// EnableChunks is deliberately not called. The stored kind must change to Contiguous along with
// the storage, since it tells later readers whether to use m_pData or the chunk array.
TEST_F(FileMappingTest, ChunkedRequestWithTheSwitchOffIsOneContiguousSection) {
    kro::ImageBuffer* buffer = CreateMapped(64, 32, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->m_nStorageKind, Contiguous);
    EXPECT_NE(buffer->m_hFileMapping, nullptr);
    EXPECT_EQ(buffer->m_BlockBuffer.m_ppChunks, nullptr);
    EXPECT_THAT(Narrow(buffer->GetMappingName()), StartsWith("CZEMImageBufferFMObject-pid"));
    buffer->Release();
}

TEST_F(FileMappingTest, PlanarRequestIsHandedToAllocateInProcessMemory) {
    EnableChunks();
    IImageBuffer* fromSlot0 = nullptr;
    // The status for the same request in process memory serves as the reference, so the test holds
    // whether or not Planar succeeds there.
    const KroStatus slot0 = allocator->CreateImageBuffer(&fromSlot0, 4, 2, 3, Planar);
    // Released before the snapshot below, so that it does not count in the comparison.
    if (fromSlot0 != nullptr) fromSlot0->Release();

    const auto before = LiveObjects::Now();
    const int32_t count = MappingCount();
    IImageBuffer* buffer = nullptr;
    EXPECT_EQ(allocator->CreateFileMappingImageBuffer(&buffer, 4, 2, 3, Planar), slot0);
    EXPECT_EQ(MappingCount(), count);
    // Only sections and views are compared: the planes do take process memory, so the complete
    // snapshot could differ.
    EXPECT_EQ(LiveObjects::Now().sections, before.sections);
    EXPECT_EQ(LiveObjects::Now().views, before.views);
    if (buffer != nullptr) {
        auto* image = static_cast<kro::ImageBuffer*>(buffer);
        EXPECT_EQ(image->m_nStorageKind, Planar);
        // A Planar buffer answers null here, whereas a Contiguous one in process memory answers an
        // empty string.
        EXPECT_EQ(image->GetMappingName(), nullptr);
        EXPECT_EQ(image->m_hFileMapping, nullptr);
        buffer->Release();
    }
}

// m_pMapView, as a host reads it: the pixel base only while a file-mapped
// Contiguous buffer is mapped; null in process memory and for chunks in
// sections, which have a view each but no view of the buffer's own.
TEST_F(FileMappingTest, MapViewIsThePixelBaseOnlyOfAMappedContiguousSection) {
    EnableChunks();
    struct Case {
        const char* what;
        bool mapped;
        int32_t kind;
        bool hasView;
    };
    const Case cases[] = {
        {"Contiguous in process memory", false, Contiguous, false},
        {"Chunked in process memory", false, Chunked, false},
        {"Planar", false, Planar, false},
        {"file-mapped Contiguous", true, Contiguous, true},
        {"file-mapped Chunked", true, Chunked, false},
        {"file-mapped Planar (process memory)", true, Planar, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IImageBuffer* image = nullptr;
        ASSERT_EQ(c.mapped ? allocator->CreateFileMappingImageBuffer(&image, 64, 32, 4, c.kind)
                           : allocator->CreateImageBuffer(&image, 64, 32, 4, c.kind),
                  KRO_S_OK);
        auto* buffer = static_cast<CZEMImageBuffer*>(image);
        // Guards against a Chunked request quietly becoming Contiguous, which would make the
        // expectations below test the wrong kind.
        ASSERT_EQ(buffer->m_nStorageKind, c.kind);
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(image->Lock(&storage, &w, &h));
        // For the mapped Contiguous case the view must be the very address Lock returned; for the
        // others it must be null.
        EXPECT_EQ(buffer->m_pMapView, c.hasView ? storage : nullptr);
        image->Unlock();
        // Raises the count to 2 so that the following Release brings it back to 1. That drop
        // triggers the swap-out while the buffer itself lives on.
        image->AddRef();
        image->Release();  // one reference left: only the mapped Contiguous buffer swaps out
        EXPECT_EQ(buffer->m_pMapView, nullptr);
        // Locking maps the section again. The new view may lie at another address, so storage is
        // taken afresh before the comparison.
        ASSERT_TRUE(image->Lock(&storage, &w, &h));
        EXPECT_EQ(buffer->m_pMapView, c.hasView ? storage : nullptr);
        image->Unlock();
        image->Release();
    }
}

TEST_F(FileMappingTest, ChunkedBufferKeepsItsChunksInSectionsOfTheirOwn) {
    EnableChunks();
    const auto before = LiveObjects::Now();
    const Tally reserveOnly = TallyOf(Live::ReserveOnlySections);
    const Tally sections = TallyOf(Live::Sections);
    const Tally views = TallyOf(Live::Views);
    kro_test::LogCapture log;
    kro::ImageBuffer* buffer = CreateMapped(4000, 3000, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    const std::wstring base =
        kro_test::ChunkBaseName(kro::os::ProcessId(), kro::os::ThreadId(), MappingCount());
    EXPECT_EQ(std::wstring(buffer->GetMappingName()), base);
    EXPECT_EQ(buffer->m_nStorageKind, Chunked);
    EXPECT_EQ(buffer->m_hFileMapping, nullptr);
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_FALSE(buffer->NeedsSwapIn());
    // A row is 16000 bytes, so 16 rows (256000 bytes) fit a chunk of at most 262144. 3000 rows
    // make 187 full chunks and one of 8 rows, 188 in all.
    EXPECT_EQ(buffer->GetBlockCount(), 188);
    EXPECT_EQ(buffer->GetBlockSize(), 256000);
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + 188);
    EXPECT_EQ(LiveObjects::Now().views, before.views + 188);
    // Each chunk's section is committed at creation and has the chunk's own
    // size: 187 of 256000 bytes and the last of 128000.
    EXPECT_EQ(TallyOf(Live::ReserveOnlySections), reserveOnly);
    // The sections add up to 187 x 256000 + 128000 = 48000000 bytes, exactly the image, so the
    // short last chunk is not rounded up.
    EXPECT_EQ(LiveBytes(Live::Sections), sections.bytes + 48000000);
    EXPECT_EQ(LiveBytes(Live::Views), views.bytes + 48000000);
    EXPECT_EQ(kro_test::SectionBytes(base + L"-0"), kro_test::ReportedBytes(256000u));
    EXPECT_EQ(kro_test::SectionBytes(base + L"-187"), kro_test::ReportedBytes(128000u));
    // Chunk numbers run from 0 to 187, so a section numbered 188 would be one too many.
    EXPECT_FALSE(kro_test::SectionExists(base + L"-188"));
    EXPECT_THAT(log.Lines(), ElementsAre(StartsWith(kImageTag + "[  ctor  ]"),
                                         kImageTag + "[ChunkFileMappingAllocate] 4000 x 3000 x 4, " +
                                             Hex(buffer) + ", (0)"));

    // Every row reads as zero and takes its own bytes through the row table.
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    ASSERT_EQ(storage, buffer->m_ppLines);
    auto** rows = static_cast<uint8_t**>(storage);
    for (int r = 0; r < h; ++r) {
        // Checked just before this row is filled, so a row overlapping an earlier one would
        // already show that row's bytes.
        ASSERT_TRUE(AllZero(rows[r], 16000)) << "row " << r;
        // The fill runs from 1 to 251 and is never 0, so written rows differ from fresh ones.
        // Neighbouring rows differ, and so do rows 16 apart, which have the same place in adjacent
        // chunks.
        std::memset(rows[r], r % 251 + 1, 16000);
    }
    // A second pass after all rows are written, so a later row that overwrote an earlier one is
    // caught at its first or last byte.
    for (int r = 0; r < h; ++r) {
        ASSERT_EQ(rows[r][0], r % 251 + 1) << "row " << r;
        ASSERT_EQ(rows[r][15999], r % 251 + 1) << "row " << r;
    }
    // 2999 is 187 x 16 + 7, so the last row is row 7 of chunk 187 and ends at 8 x 16000 = 128000,
    // the end of that chunk.
    EXPECT_EQ(rows[2999], buffer->m_BlockBuffer.m_ppChunks[187] + 7 * 16000);
    buffer->Unlock();
    buffer->Release();
    EXPECT_FALSE(kro_test::SectionExists(base + L"-0"));
    EXPECT_EQ(LiveObjects::Now(), before);
}

// Injected failures in the contiguous branch, on a new buffer as the
// allocator holds it: the messages in order, the buffer emptied, nothing open.
struct ContiguousFault {
    const char* what;
    std::vector<Op> ops;  // each fails on its next call
    bool committed;       // the view was committed before the failure
    bool swapOutLine;     // the view could be flushed and unmapped
    // The beginning of the expected line, or null when the general [Fail] line with the buffer's
    // address and pixel base is expected instead.
    const char* message;
};

void PrintTo(const ContiguousFault& c, std::ostream* os) { *os << c.what; }

class ContiguousFaultTest : public FileMappingTest, public ::testing::WithParamInterface<ContiguousFault> {};

TEST_P(ContiguousFaultTest, FailsWithItsMessagesAndLeavesNothing) {
    const ContiguousFault& c = GetParam();
    const auto before = LiveObjects::Now();
    auto* buffer = new kro::ImageBuffer();
    const std::string self = Hex(buffer);
    kro_test::LogCapture log;
    // Armed after the constructor, whose records would otherwise use up an Op::Heap failure. Each
    // operation counts its own calls, so two can be armed together.
    for (Op op : c.ops) kro::fault::FailNth(op, 1);
    EXPECT_FALSE(buffer->FileMappingAllocate(64, 32, 4, Contiguous));
    const std::wstring name =
        kro_test::ContiguousName(kro::os::ProcessId(), kro::os::ThreadId(), 8192, MappingCount());

    std::vector<Matcher<std::string>> expected;
    if (c.message != nullptr) {
        expected.push_back(StartsWith(kImageTag + c.message));
    } else {
        const std::string fail = kImageTag + "[FileMappingAllocate][Fail] 64 x 32 x 4, " + self + ", (";
        // The line ends with the pixel base. Before the commit succeeds that is 0; once it has,
        // the address is only known to be non-zero.
        expected.push_back(c.committed ? Matcher<std::string>(AllOf(StartsWith(fail), Not(EndsWith("(0)"))))
                                       : Matcher<std::string>(fail + "0)"));
    }
    // Comes after the failure line, because the clean-up that flushes and unmaps the view runs
    // once the failure has been reported.
    if (c.swapOutLine) expected.push_back(kImageTag + "[SwapOut][" + self + "] " + Narrow(name));
    EXPECT_THAT(log.Lines(), ElementsAreArray(expected));

    EXPECT_EQ(buffer->GetWidth(), 0);
    EXPECT_EQ(buffer->GetHeight(), 0);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);
    EXPECT_EQ(buffer->m_hFileMapping, nullptr);
    EXPECT_EQ(buffer->m_pMapView, nullptr);
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    // Although a name had been made for the section, the emptied buffer answers an empty one
    // again.
    EXPECT_STREQ(buffer->GetMappingName(), L"");
    EXPECT_FALSE(kro_test::SectionExists(name));
    kro::DeleteObject(buffer);
    EXPECT_EQ(LiveObjects::Now(), before);
}

// The first four cases fail one step further each time: section, view, commit, row table. The last
// two also disturb the clean-up. In the final one the first unmap is refused, so no swap-out line
// appears, yet the view must still be gone at the end.
INSTANTIATE_TEST_SUITE_P(
    Faults, ContiguousFaultTest,
    ::testing::Values(ContiguousFault{"Section",
                                      {Op::Section},
                                      false,
                                      false,
                                      "[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"},
                      ContiguousFault{"MapView",
                                      {Op::MapView},
                                      false,
                                      false,
                                      "[FileMappingAllocate] MapViewOfFile Fail, GetLastError:"},
                      ContiguousFault{"Commit", {Op::CommitView}, false, true, nullptr},
                      ContiguousFault{"RowTable", {Op::Heap}, true, true, nullptr},
                      // The flush refused: no swap-out line, the view is unmapped directly.
                      ContiguousFault{
                          "CommitThenFlush", {Op::CommitView, Op::FlushView}, false, false, nullptr},
                      ContiguousFault{"RowTableThenUnmap", {Op::Heap, Op::UnmapView}, true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// Injected failures in the chunked branch through slot 1.
struct ChunkedFault {
    const char* what;
    Op op;
    // Which call of op fails, counted from 1, whereas the chunk numbers in the messages count from
    // 0.
    int nth;
    // Lines logged by the block store, without the image tag. The closing [Fail] line is the same
    // for all cases and is added by the test.
    std::vector<std::string> messages;
};

void PrintTo(const ChunkedFault& c, std::ostream* os) { *os << c.what; }

class ChunkedFaultTest : public FileMappingTest, public ::testing::WithParamInterface<ChunkedFault> {};

TEST_P(ChunkedFaultTest, FailsWithTheBlockStoresMessagesFirst) {
    const ChunkedFault& c = GetParam();
    EnableChunks();
    const auto before = LiveObjects::Now();
    auto* buffer = new kro::ImageBuffer();
    const std::string self = Hex(buffer);
    kro_test::LogCapture log;
    kro::fault::FailNth(c.op, c.nth);
    // Rows of 4096 bytes go 64 to a chunk of 262144, so 1024 rows need 16 chunks, each with its
    // own section, view and commit.
    EXPECT_FALSE(buffer->FileMappingAllocate(1024, 1024, 4, Chunked));
    std::vector<std::string> expected;
    for (const std::string& m : c.messages) expected.push_back(kImageTag + m);
    expected.push_back(kImageTag + "[ChunkFileMappingAllocate][Fail] 1024 x 1024 x 4, " + self + ", (0)");
    EXPECT_THAT(log.Lines(), ElementsAreArray(expected));
    EXPECT_EQ(buffer->GetWidth(), 0);
    EXPECT_EQ(buffer->GetHeight(), 0);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);
    // The kind returns to Contiguous, so the emptied buffer does not claim chunks it no longer
    // has.
    EXPECT_EQ(buffer->m_nStorageKind, Contiguous);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    EXPECT_EQ(buffer->m_BlockBuffer.m_ppChunks, nullptr);
    EXPECT_EQ(buffer->m_BlockBuffer.m_phFileMappings, nullptr);
    EXPECT_EQ(buffer->m_BlockBuffer.m_ppMapViews, nullptr);
    // Compared while the buffer still exists: the failed call must close what it opened and not
    // leave that to the destructor.
    EXPECT_EQ(LiveObjects::Now(), before);
    kro::DeleteObject(buffer);
    EXPECT_EQ(LiveObjects::Now(), before);
}

// FifthSection fails with four chunks already complete, which must be undone; its message shows
// index 4. LastCommit strikes the 16th and final chunk, and RowTable fails on the third heap call
// of the allocation. Those two log only the general chunk error, without a line from
// CreateFileMappingViewBlock.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChunkedFaultTest,
    ::testing::Values(
        ChunkedFault{
            "FifthSection",
            Op::Section,
            5,
            {"[CreateFileMappingViewBlock][Error][4]Could not create file mapping object!, size = 262144",
             "[error] can not allocate file map chunk"}},
        ChunkedFault{
            "ThirdView",
            Op::MapView,
            3,
            {"[CreateFileMappingViewBlock][Error][2]Could not create file mapping view! size = 262144",
             "[error] can not allocate file map chunk"}},
        ChunkedFault{"LastCommit", Op::CommitView, 16, {"[error] can not allocate file map chunk"}},
        ChunkedFault{"RowTable", Op::Heap, 3, {"[error] can not allocate file map chunk"}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
