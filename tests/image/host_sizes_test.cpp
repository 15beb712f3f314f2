// Sizes a host can pass that no storage can have: negative ones, and chunked
// images that no system could back, through every kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "blocks/mapping_count.h"
#include "kinds_fixture.h"
#include "platform/atomics.h"
#include "platform/os.h"

using kro_test::kImageTag;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Sends sizes that cannot be backed through both creation calls of the allocator and expects
// BUFFER_E_CREATE_FAILED with a nulled pointer each time. Request picks process memory or file
// mappings, so one table or loop covers both. A log capture opened before each request shows how
// far the buffer got, down to its destruction, and live-object counts taken beforehand are
// compared after every request to find leftovers. The chunked test also follows the global mapping
// counter, because a refused file-mapped request still uses up one value.
class HostSizesTest : public kro_test::KindsTest {
protected:
    KroStatus Request(bool bFileMapped, int32_t w, int32_t h, int32_t bpp, int32_t kind,
                      IImageBuffer** ppBuffer) {
        return bFileMapped ? allocator->CreateFileMappingImageBuffer(ppBuffer, w, h, bpp, kind)
                           : allocator->CreateImageBuffer(ppBuffer, w, h, bpp, kind);
    }
};

// The counter belongs to the whole process, so a test compares with a value it read earlier and
// not with a fixed number.
int32_t MappingCount() { return kro::LoadRelaxed(&kro::g_lMappingCount); }

struct NegativeCase {
    const char* what;
    bool fileMapped;
    int32_t w, h, bpp, kind;
    std::vector<std::string> messages;  // in this order, among the request's lines
};

// A negative width, height or bytes per pixel is no size of 2^32 - n: each
// kind fails as it fails for a request that cannot be backed.
TEST_F(HostSizesTest, NegativeSizesFailAsTheirKindFails) {
    const std::string chunkGiveUp = "[error] can not allocate chunk buffer";
    const std::string mapGiveUp = "[error] can not allocate file map chunk";
    // Three times INT_MIN multiplies to -2^93, which is 0 modulo 2^64, so an unchecked product
    // would pass for an empty image. Bytes per pixel of -3 in planar is refused by the choice of
    // layout, hence its different message.
    const NegativeCase cases[] = {
        {"contiguous, width", false, -1, 1, 1, Contiguous, {"[Allocate][Fail] -1 x 1 x 1, "}},
        {"contiguous, height", false, 1, -1, 1, Contiguous, {"[Allocate][Fail] 1 x -1 x 1, "}},
        {"contiguous, bytes per pixel", false, 1, 1, -1, Contiguous, {"[Allocate][Fail] 1 x 1 x -1, "}},
        {"contiguous, all at their least",
         false,
         INT_MIN,
         INT_MIN,
         INT_MIN,
         Contiguous,
         {"[Allocate][Fail] -2147483648 x -2147483648 x -2147483648, "}},
        {"chunked, width", false, -1, 1, 1, Chunked, {chunkGiveUp, "[Allocate][chunk][Fail] "}},
        {"chunked, height", false, 1, -1, 1, Chunked, {chunkGiveUp, "[Allocate][chunk][Fail] "}},
        {"planar, width", false, -1, 1, 3, Planar, {"[Allocate][Planar][Fail] "}},
        {"planar, height", false, 2, -3, 8, Planar, {"[Allocate][Planar][Fail] "}},
        {"planar, bytes per pixel", false, 1, 1, -3, Planar, {"[Allocate][Planar] unsupported BPP -3"}},
        {"file-mapped contiguous, width",
         true,
         -1,
         1,
         1,
         Contiguous,
         {"[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"}},
        {"file-mapped contiguous, height",
         true,
         2,
         -3,
         4,
         Contiguous,
         {"[FileMappingAllocate] CreateFileMapping Fail, GetLastError:"}},
        {"file-mapped chunked, height",
         true,
         1,
         -1,
         1,
         Chunked,
         {mapGiveUp, "[ChunkFileMappingAllocate][Fail] 1 x -1 x 1, "}},
        {"file-mapped planar, height", true, 1, -2, 4, Planar, {"[Allocate][Planar][Fail] "}},
    };
    // One baseline serves the whole table, so anything a case leaves behind also fails the cases
    // after it.
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    for (const NegativeCase& c : cases) {
        SCOPED_TRACE(c.what);
        kro_test::LogCapture log;
        // A marker that is never dereferenced: if a failing request left the output alone, the
        // null check below would see 1.
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(uintptr_t{1});
        EXPECT_EQ(Request(c.fileMapped, c.w, c.h, c.bpp, c.kind, &buffer), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const std::vector<std::string> lines = log.Lines();
        // The position stays on the line that matched and only moves forward, so unrelated lines
        // may lie between two messages but their order is fixed. Once a message is missing, the
        // position is at the end and the later ones fail too.
        size_t at = 0;
        for (const std::string& message : c.messages) {
            while (at < lines.size() && lines[at].find(message) == std::string::npos) ++at;
            EXPECT_LT(at, lines.size()) << "no line, in order, with: " << message;
        }
        // Calling back() on an empty vector is undefined, so the test has to stop here when
        // nothing was logged.
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), HasSubstr("[  dtor  ]")) << "the buffer is destroyed";
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    }
}

// 65536 x 10,000,000 x 4: one 262144-byte row per chunk, 2.6 TB of chunks
// but tables of 240 MB (400 MB in file mappings). Refused before anything
// is made, and logged as the allocation whose first chunk fails logs it;
// the file-mapped request spends its counter value as that one does.
TEST_F(HostSizesTest, ImpossibleChunkedRequestsLogAsAFailingFirstChunk) {
    constexpr int32_t w = 65536, h = 10000000, bpp = 4;
    const uint64_t limit = kro::os::HeapLimit();
    // The widening comes first because 65536 x 10,000,000 alone is 655,360,000,000, far beyond
    // int32_t. The tables come to 400,000,000 bytes and the chunks to 2,621,440,000,000.
    const uint64_t tables = uint64_t{h} * 40, chunks = uint64_t{w} * h * bpp;
    // The limit must admit the tables and exclude the chunks. A limit of 8 GB qualifies; one below
    // 400 MB would already stop at the tables, and one above the chunks would not rule the request
    // out.
    if (limit < tables || limit >= chunks)
        GTEST_SKIP() << "this system's limit (" << limit
                     << " bytes) is not between the request's tables and its chunks";

    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    const int32_t count = MappingCount();
    // Process memory goes first and must leave the counter alone; the file-mapped request then
    // adds one. In the other order the check for process memory would meet the value already
    // raised.
    for (bool fileMapped : {false, true}) {
        SCOPED_TRACE(fileMapped ? "in file mappings" : "in process memory");
        kro_test::LogCapture log;
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(uintptr_t{1});
        EXPECT_EQ(Request(fileMapped, w, h, bpp, Chunked, &buffer), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const std::vector<std::string> lines = log.Lines();
        // The buffer no longer exists, so its address can only come from its construction message.
        const std::string self = kro_test::CtorAddress(lines);
        std::vector<std::string> expected{kImageTag + "[  ctor  ] m_lRefCount=001, " + self};
        if (fileMapped) {
            expected.push_back(
                kImageTag +
                "[CreateFileMappingViewBlock][Error][0]Could not create file mapping object!, size = 262144");
            expected.push_back(kImageTag + "[error] can not allocate file map chunk");
            expected.push_back(kImageTag + "[ChunkFileMappingAllocate][Fail] 65536 x 10000000 x 4, " + self +
                               ", (0)");
        } else {
            // This branch reports the buffer's own sizes, still 0 after the failure, while the
            // file-mapped one reports the sizes requested.
            expected.push_back(kImageTag + "[error] bad allocate chunk 0");
            expected.push_back(kImageTag + "[error] can not allocate chunk buffer");
            expected.push_back(kImageTag + "[Allocate][chunk][Fail] m_lRefCount=001, " + self +
                               ", (0), (w,h,bpp)=(0,0,0)");
        }
        expected.push_back(kImageTag + "[  dtor  ] m_lRefCount=-01, " + self);
        // The whole list is compared in order, so one extra line fails as surely as a missing one.
        EXPECT_THAT(lines, ElementsAreArray(expected));
        EXPECT_EQ(MappingCount(), fileMapped ? count + 1 : count);
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    }
    // The next section carries the value after the one the refusal spent.
    IImageBuffer* next = nullptr;
    ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&next, 4, 4, 4, Contiguous), KRO_S_OK);
    const std::wstring name = static_cast<CZEMImageBuffer*>(next)->GetMappingName();
    // With a count of 7 at the start, the refused request took 8 and this section must end in
    // -cnt9.
    const std::wstring suffix = L"-cnt" + std::to_wstring(count + 2);
    // Taking the smaller length keeps the start from wrapping below zero when the name is shorter
    // than the suffix; substr would throw then.
    EXPECT_EQ(name.substr(name.size() - std::min(name.size(), suffix.size())), suffix);
    EXPECT_EQ(next->Release(), 0);
}

}  // namespace
