// The pixel dump to the log and the bitmap file dump, for every storage kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bmp_decoder.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/fault.h"
#include "platform/heap.h"
#include "platform/os.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

// The multiplier 131 is odd, so 256 consecutive indices give 256 different bytes, and neighbouring
// bytes always differ. The sequence starts 7, 138, 13, 144, which makes a swapped, shifted or
// dropped byte show up in a comparison.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

std::vector<uint8_t> PatternBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = Pattern(i);
    return bytes;
}

// Binary mode keeps line-end translation away from the bytes. A path that cannot be opened gives
// an empty vector, not an error, so a caller notices a file that is not there only through the
// size or content it compares.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian bytes of a header field, for the literal examples.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> values, int width) {
    std::vector<uint8_t> bytes;
    // Each value gives its lowest byte first: 1082 is 0x43A, so with width 4 it becomes 3A 04 00
    // 00. A negative height passes through as its unsigned two's complement, so -1 becomes FF FF
    // FF FF.
    for (uint32_t v : values)
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
}

// The left operand is a copy, so it can grow and be returned without touching the caller's vector.
// Chained sums append from left to right, which lets the expected files below be written in file
// order.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Entry i is i, i, i, 0, so the table takes 256 x 4 = 1024 bytes. Added to the 54 header bytes
// this gives the pixel offset of 1078 that one-byte images carry.
std::vector<uint8_t> GreyPalette() {
    std::vector<uint8_t> palette;
    for (int i = 0; i < 256; ++i) palette.insert(palette.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    return palette;
}

// Gives each test its own directory and a list of buffers to release, and checks at the end that
// the count of live objects is back where it began. The helpers build the same pixels in different
// storage layouts, so a dump from one layout can be compared byte by byte with the dump from
// another.
class DumpTest : public kro_test::ImageTest {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run at the same time out of
        // each other's files.
        m_dir =
            fs::temp_directory_path() / (std::string("kro-dumps-") + std::to_string(kro::os::ProcessId()) +
                                         "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(m_dir);
        // Names of parameterised tests contain slashes, so the path can be several levels deep and
        // the levels above the last have to be made as well.
        fs::create_directories(m_dir);
        // Taken after the base fixture is set up and before the test body creates a buffer, so the
        // comparison in TearDown covers just what the test itself made.
        m_before = kro_test::LiveObjects::Now();
    }
    void TearDown() override {
        // Each kept buffer gives back the one reference the fixture holds. This has to come before
        // the count is compared, or the buffers themselves would be counted as left open.
        for (kro::ImageBuffer* buffer : m_buffers) buffer->Release();
        EXPECT_EQ(kro_test::LiveObjects::Now(), m_before) << "a dump left something open";
        std::error_code ignored;
        // The overload with an error code does not throw over a file system error, so the base
        // TearDown still runs.
        fs::remove_all(m_dir, ignored);
        ImageTest::TearDown();
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    // Hands the caller's reference to the fixture, which releases it in TearDown; a test must not
    // release it again. Null is passed through without being recorded, so a test can still assert
    // on the result of a refused creation.
    kro::ImageBuffer* Keep(kro::ImageBuffer* buffer) {
        if (buffer != nullptr) m_buffers.push_back(buffer);
        return buffer;
    }
    // A contiguous buffer holding the given bytes.
    kro::ImageBuffer* ContiguousWith(int32_t w, int32_t h, int32_t b, const std::vector<uint8_t>& pixels) {
        kro::ImageBuffer* buffer = Keep(Create(w, h, b));
        EXPECT_NE(buffer, nullptr);
        if (buffer != nullptr && !pixels.empty()) std::memcpy(buffer->m_pData, pixels.data(), pixels.size());
        return buffer;
    }
    // Chunked storage laid out by hand: every row a separate block of exactly
    // its own bytes, reached only through the row table.
    kro::ImageBuffer* ChunkedByHand(int32_t w, int32_t h, int32_t b, const std::vector<uint8_t>& pixels) {
        // The fields are filled in directly, without the allocator, so the test decides where
        // every row lies. The row bytes belong to m_rows, which outlives the Release in TearDown;
        // only the row table comes from kro::NewArray.
        auto* buffer = Keep(new kro::ImageBuffer());
        const size_t rowBytes = static_cast<size_t>(w) * b;
        buffer->m_ppLines = kro::NewArray<uint8_t*>(h);
        // Rows are made from the last to the first, so the order of creation is the reverse of the
        // order in the table. Code that walked on from row 0 instead of looking up each pointer
        // would not find row 1 there.
        for (int32_t r = h - 1; r >= 0; --r) {
            // m_rows may grow and move its inner vectors, but a moved vector keeps its heap block,
            // so pointers already stored in the row table stay valid.
            m_rows.emplace_back(pixels.begin() + r * rowBytes, pixels.begin() + (r + 1) * rowBytes);
            buffer->m_ppLines[r] = m_rows.back().data();
        }
        buffer->m_nWidth = w;
        buffer->m_nHeight = h;
        buffer->m_nBpp = b;
        buffer->m_nStorageKind = Chunked;
        return buffer;
    }
    // Planar storage laid out by hand from interleaved pixels: plane p holds
    // sample p of every pixel, samples of one or two bytes.
    kro::ImageBuffer* PlanarByHand(int32_t w, int32_t h, int32_t b, const std::vector<uint8_t>& pixels) {
        auto* buffer = Keep(new kro::ImageBuffer());
        // Three and six bytes per pixel mean three planes, the other sizes four, so b / planes
        // gives samples of one byte (3, 4) or two (6, 8).
        const int planes = (b == 3 || b == 6) ? 3 : 4;
        const int sample = b / planes;
        const size_t count = static_cast<size_t>(w) * h;
        buffer->m_ppPlanes = kro::NewArray<uint8_t*>(planes);
        for (int p = 0; p < planes; ++p) {
            buffer->m_ppPlanes[p] = kro::NewArray<uint8_t>(count * sample);
            // Byte q of sample p in pixel i moves from the interleaved offset i * b + p * sample +
            // q to offset i * sample + q of plane p. With b = 6, pixel 1, plane 1, first byte:
            // pixels[8] goes to plane 1 at offset 2. Zero pixels leave the planes empty.
            for (size_t i = 0; i < count; ++i)
                for (int q = 0; q < sample; ++q)
                    buffer->m_ppPlanes[p][i * sample + q] = pixels[i * b + p * sample + q];
        }
        buffer->m_nWidth = w;
        buffer->m_nHeight = h;
        buffer->m_nBpp = b;
        buffer->m_nStorageKind = Planar;
        return buffer;
    }
    // The dump of a contiguous buffer with these pixels: the reference for
    // the other storage kinds.
    std::vector<uint8_t> ContiguousDump(int32_t w, int32_t h, int32_t b, const std::vector<uint8_t>& pixels) {
        // Each call keeps one more buffer until TearDown and rewrites reference.bmp, so tests must
        // give the dump under test another name. The reference is itself pinned down by the
        // byte-for-byte examples and the decoder tests.
        kro::ImageBuffer* reference = ContiguousWith(w, h, b, pixels);
        const std::string path = Path("reference.bmp");
        EXPECT_TRUE(reference->DumpToFile(path.c_str()));
        return ReadAll(path);
    }
    // Reads the file back with the independent decoder: every pixel equal.
    void ExpectDecodesTo(const std::string& path, int32_t w, int32_t h, int32_t b,
                         const std::vector<uint8_t>& pixels) {
        // A failed ASSERT here leaves only this helper; the calling test goes on. The pixel
        // conversion below suits 1, 3 and 4 bytes per pixel, so callers keep other sizes away from
        // it.
        const kro_test::DecodedImage image = kro_test::DecodeBmp(path);
        ASSERT_EQ(image.error, "");
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        std::vector<uint8_t> expected;
        if (b == 1) {
            EXPECT_EQ(image.mode, "L");
            expected = pixels;
        } else {
            // Bitmaps hold blue, green, red (and a fourth byte that standard
            // decoders do not read); the decoder hands out red, green, blue.
            EXPECT_EQ(image.mode, "RGB");
            // Steps over whole pixels and takes the first three bytes in reverse: stored 7, 138,
            // 13 is expected back as 13, 138, 7. With four bytes per pixel the step of b passes
            // over the fourth.
            for (size_t i = 0; i + b <= pixels.size(); i += b)
                expected.insert(expected.end(), {pixels[i + 2], pixels[i + 1], pixels[i]});
        }
        EXPECT_EQ(image.pixels, expected);
    }

    fs::path m_dir;
    kro_test::LiveObjects m_before{};
    std::vector<kro::ImageBuffer*> m_buffers;
    // Owns the row bytes that ChunkedByHand points into, so it must not be cleared while such a
    // buffer is still in use.
    std::vector<std::vector<uint8_t>> m_rows;
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body, and
// checks placed before it still count. The do-while makes it one statement that takes a semicolon.
#define SKIP_WITHOUT_DECODER()                                                                     \
    do {                                                                                           \
        if (!kro_test::BmpDecoderMissing().empty()) GTEST_SKIP() << kro_test::BmpDecoderMissing(); \
    } while (0)

TEST_F(DumpTest, HeaderExamplesByteForByte) {
    struct Case {
        int32_t w, h, b;
        std::vector<uint8_t> pixels;
        std::vector<uint8_t> file;
    };
    // The last sixteen header bytes, zero in all three examples.
    const std::vector<uint8_t> zeros16(16, 0);
    const std::vector<uint8_t> p18 = PatternBytes(18);
    // Rows are padded to a multiple of four bytes and the height is stored negative, which puts
    // the top row first. The 3x2x3 case has rows of 9 bytes padded to 12, so 24 pixel bytes and 54
    // + 24 = 78 in all. The 2x1x1 case adds the palette: 1078 + 4 = 1082. The 4x2x4 case has rows
    // of 16 bytes and needs no padding: 54 + 32 = 86.
    const Case cases[] = {
        {2,
         1,
         1,
         {0x10, 0x20},
         Le({0x4D42}, 2) + Le({1082}, 4) + Le({0, 0}, 2) + Le({1078}, 4) + Le({40, 2, uint32_t(-1)}, 4) +
             Le({1, 8}, 2) + Le({0, 4}, 4) + zeros16 + GreyPalette() +
             std::vector<uint8_t>{0x10, 0x20, 0, 0}},
        {3, 2, 3, p18,
         Le({0x4D42}, 2) + Le({78}, 4) + Le({0, 0}, 2) + Le({54}, 4) + Le({40, 3, uint32_t(-2)}, 4) +
             Le({1, 24}, 2) + Le({0, 24}, 4) + zeros16 + std::vector<uint8_t>(p18.begin(), p18.begin() + 9) +
             std::vector<uint8_t>(3, 0) + std::vector<uint8_t>(p18.begin() + 9, p18.end()) +
             std::vector<uint8_t>(3, 0)},
        {4, 2, 4, PatternBytes(32),
         Le({0x4D42}, 2) + Le({86}, 4) + Le({0, 0}, 2) + Le({54}, 4) + Le({40, 4, uint32_t(-2)}, 4) +
             Le({1, 32}, 2) + Le({0, 32}, 4) + zeros16 + PatternBytes(32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.b));
        kro::ImageBuffer* buffer = ContiguousWith(c.w, c.h, c.b, c.pixels);
        const std::string path = Path("example.bmp");
        ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
        EXPECT_EQ(ReadAll(path), c.file);
    }
}

// The brackets hold column, then row, while the lines themselves come row by row: [1][0] is logged
// before [0][1]. A pixel of two bytes gives two lines with the same brackets. Values are
// hexadecimal without a leading zero, so 0x05 ends in "5".
TEST_F(DumpTest, DumpPixelsLogsEveryByteColumnFirst) {
    kro::ImageBuffer* small = ContiguousWith(2, 1, 1, {0xAB, 0x05});
    kro::ImageBuffer* twoByTwo = ContiguousWith(2, 2, 2, {0x00, 0x01, 0x10, 0x11, 0x20, 0x21, 0x30, 0xff});
    kro_test::LogCapture log;
    small->DumpPixels();
    EXPECT_THAT(log.Lines(),
                ElementsAre(EndsWith("[CZEMImageBuffer][0][0] ab"), EndsWith("[CZEMImageBuffer][1][0] 5")));
    // Drops the lines of the first dump, since ElementsAre below demands the exact number of lines
    // as well as their order.
    log.Clear();
    twoByTwo->DumpPixels();
    EXPECT_THAT(log.Lines(),
                ElementsAre(EndsWith("[CZEMImageBuffer][0][0] 0"), EndsWith("[CZEMImageBuffer][0][0] 1"),
                            EndsWith("[CZEMImageBuffer][1][0] 10"), EndsWith("[CZEMImageBuffer][1][0] 11"),
                            EndsWith("[CZEMImageBuffer][0][1] 20"), EndsWith("[CZEMImageBuffer][0][1] 21"),
                            EndsWith("[CZEMImageBuffer][1][1] 30"), EndsWith("[CZEMImageBuffer][1][1] ff")));
}

// Covers a buffer without storage and the two layouts that are not one block of pixels. All three
// dumps share one capture, so a single line from one of them fails the test.
TEST_F(DumpTest, DumpPixelsWithoutContiguousPixelsLogsNothing) {
    kro::ImageBuffer* bare = Keep(new kro::ImageBuffer());
    kro::ImageBuffer* chunked = ChunkedByHand(2, 2, 1, PatternBytes(4));
    kro::ImageBuffer* planar = PlanarByHand(2, 2, 3, PatternBytes(12));
    kro_test::LogCapture log;
    bare->DumpPixels();
    chunked->DumpPixels();
    planar->DumpPixels();
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(DumpTest, ExistingFileIsReplaced) {
    const std::string path = Path("old.bmp");
    // The old file is longer than the new one, so bytes left over from writing in place would show
    // in the size. The temporary stream closes at the end of the statement, before the dump opens
    // the path.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    kro::ImageBuffer* buffer = ContiguousWith(2, 1, 1, {0x10, 0x20});
    ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
    const std::vector<uint8_t> file = ReadAll(path);
    ASSERT_EQ(file.size(), 1082u);
    // The end of the file is the one row, two pixels and two bytes of padding, with none of the
    // old content after it.
    EXPECT_EQ(std::vector<uint8_t>(file.end() - 4, file.end()), (std::vector<uint8_t>{0x10, 0x20, 0, 0}));
}

// Two ways to fail: a parent directory that does not exist, which the dump does not create, and an
// injected failure of the next file operation. Both must answer false and leave nothing at the
// path.
TEST_F(DumpTest, FileThatCannotBeCreatedGivesFalse) {
    kro::ImageBuffer* buffer = ContiguousWith(2, 1, 1, {0x10, 0x20});
    const std::string missing = Path("no-such-directory/dump.bmp");
    EXPECT_FALSE(buffer->DumpToFile(missing.c_str()));
    EXPECT_FALSE(fs::exists(missing));
    const std::string refused = Path("refused.bmp");
    kro::fault::FailNth(kro::fault::Op::File, 1);
    EXPECT_FALSE(buffer->DumpToFile(refused.c_str()));
    EXPECT_FALSE(fs::exists(refused));
}

// Without reachable pixels the file holds the headers (and the palette).
// Headers alone hold the whole image only when it has no pixels: a file that
// lacks the pixel rows is incomplete, answered false and removed.
TEST_F(DumpTest, BufferWithoutStorageWritesOnlyAnEmptyImage) {
    kro::ImageBuffer* buffer = Keep(new kro::ImageBuffer());
    const std::string empty = Path("empty.bmp");
    ASSERT_TRUE(buffer->DumpToFile(empty.c_str()));
    const std::vector<uint8_t> file = ReadAll(empty);
    ASSERT_EQ(file.size(), 54u);
    // Bytes 2 to 5 hold the file size. With zero bytes per pixel there is no palette, so the 54
    // header bytes are the whole file.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 2, file.begin() + 6), Le({54}, 4));

    // The same buffer now claims two pixels but still has no storage, which turns headers that
    // were a complete image into an incomplete one.
    buffer->m_nWidth = 2;
    buffer->m_nHeight = 1;
    buffer->m_nBpp = 1;
    const std::string headers = Path("headers.bmp");
    EXPECT_FALSE(buffer->DumpToFile(headers.c_str()));
    EXPECT_FALSE(fs::exists(headers));
    // Back to zero, so that TearDown releases a buffer whose sizes agree with its lack of storage.
    buffer->m_nWidth = buffer->m_nHeight = buffer->m_nBpp = 0;
}

// Sizes are checked before anything is created. The largest image whose
// sizes fit gets its file (here without storage, so it is then removed as
// incomplete); the others never reach the file system.
TEST_F(DumpTest, SizesBeyondTheHeaderFieldsAreRefused) {
    struct Case {
        int32_t w, h, b;
        bool fits;
    };
    // The limit is what 32 bits can hold. In the first case 4294901760 + 1078 = 4294902838 stays
    // below 2^32 = 4294967296. In the last one the row takes 4294967292 bytes and fits, but 54
    // header bytes more pass the limit.
    const Case cases[] = {
        {65536, 65535, 1, true},   // 4294901760 pixel bytes + 1078
        {65536, 65536, 1, false},  // 2^32 pixel bytes
        {1, 1, -1, false},         // a row of 2^32 - 1 bytes
        {-2, 1, 4, false},         {2, -1, 4, false},
        {1073741823, 1, 4, false},  // one row that fits, a file size that does not
    };
    kro::ImageBuffer* buffer = Keep(new kro::ImageBuffer());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.b));
        buffer->m_nWidth = c.w;
        buffer->m_nHeight = c.h;
        buffer->m_nBpp = c.b;
        const std::string path = Path("big.bmp");
        fs::remove(path);
        // The dump answers false in every case, so the answer alone cannot tell a size refused
        // early from a file removed later. The number of file operations can: one for the size
        // that fits, none for the others.
        const int created = kro::fault::Calls(kro::fault::Op::File);
        EXPECT_FALSE(buffer->DumpToFile(path.c_str()));
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::File) - created, c.fits ? 1 : 0);
        EXPECT_FALSE(fs::exists(path));
    }
    buffer->m_nWidth = buffer->m_nHeight = buffer->m_nBpp = 0;
}

TEST_F(DumpTest, ContiguousDecodesToEveryPixel) {
    SKIP_WITHOUT_DECODER();
    struct Case {
        int32_t w, h, b;
    };
    // Padded and unpadded rows; the last is large enough for several staged writes.
    const Case cases[] = {{5, 3, 1}, {4, 2, 1}, {3, 2, 3}, {7, 5, 3}, {4, 3, 4}, {1001, 300, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.b));
        // The size is widened before multiplying. Rows of 5, 9, 21 and 3003 bytes need padding,
        // those of 4 and 16 do not; the decoded pixels must come out without any of it.
        const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(c.w) * c.h * c.b);
        kro::ImageBuffer* buffer = ContiguousWith(c.w, c.h, c.b, pixels);
        const std::string path = Path("contiguous.bmp");
        ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
        ExpectDecodesTo(path, c.w, c.h, c.b, pixels);
    }
}

// With no memory for the staging buffer the dump is the same, in smaller writes.
TEST_F(DumpTest, OutOfMemoryWritesTheSameFile) {
    const int32_t w = 2001, h = 3, b = 3;  // rows of 6003 bytes, longer than the fallback buffer
    const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(w) * h * b);
    // Made while the heap still works, and before the other two buffers, because the loop below
    // relies on this reference buffer being m_buffers[0].
    const std::vector<uint8_t> expected = ContiguousDump(w, h, b, pixels);
    kro::ImageBuffer* chunked = ChunkedByHand(w, h, b, pixels);
    kro::ImageBuffer* planar = PlanarByHand(w, h, b, pixels);
    for (kro::ImageBuffer* buffer : {m_buffers[0], chunked, planar}) {
        const std::string path = Path("lean.bmp");
        // The heap fails only for the length of the dump. The result is kept in a variable and
        // checked after the heap is back, since a failed ASSERT would leave the test with
        // allocations still failing.
        kro::fault::FailAlways(kro::fault::Op::Heap, true);
        const bool dumped = buffer->DumpToFile(path.c_str());
        kro::fault::FailAlways(kro::fault::Op::Heap, false);
        ASSERT_TRUE(dumped);
        EXPECT_TRUE(ReadAll(path) == expected) << "storage kind " << buffer->m_nStorageKind;
    }
}

TEST_F(DumpTest, ChunkedRowsComeThroughTheRowTable) {
    struct Case {
        int32_t w, h, b;
    };
    const Case cases[] = {{5, 3, 1}, {3, 4, 3}, {2, 2, 4}, {300, 40, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.b));
        const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(c.w) * c.h * c.b);
        kro::ImageBuffer* buffer = ChunkedByHand(c.w, c.h, c.b, pixels);
        const std::string path = Path("chunked.bmp");
        ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
        // The reference goes to reference.bmp, so writing it does not disturb chunked.bmp,
        // whichever side is evaluated first.
        EXPECT_TRUE(ReadAll(path) == ContiguousDump(c.w, c.h, c.b, pixels));
        // A plain condition instead of the skip macro: without a decoder the remaining sizes must
        // still be compared with the reference.
        if (kro_test::BmpDecoderMissing().empty()) ExpectDecodesTo(path, c.w, c.h, c.b, pixels);
    }
}

TEST_F(DumpTest, PlanarSamplesAreInterleavedIntoPixels) {
    struct Case {
        int32_t w, h, b;
    };
    // Two-byte samples (6 and 8 bytes per pixel) have no standard decoder;
    // they are held against the contiguous dump of the same pixels.
    const Case cases[] = {{5, 3, 3}, {3, 2, 4}, {3, 3, 6}, {2, 3, 8}, {0, 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.b));
        const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(c.w) * c.h * c.b);
        kro::ImageBuffer* buffer = PlanarByHand(c.w, c.h, c.b, pixels);
        const std::string path = Path("planar.bmp");
        ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
        // Zero width leaves no rows to compare, only the 54 header bytes. The dump must still
        // succeed, as such a file holds the whole image.
        if (c.w == 0) {
            EXPECT_EQ(ReadAll(path).size(), 54u);
            continue;
        }
        EXPECT_TRUE(ReadAll(path) == ContiguousDump(c.w, c.h, c.b, pixels));
        if (c.b <= 4 && kro_test::BmpDecoderMissing().empty()) ExpectDecodesTo(path, c.w, c.h, c.b, pixels);
    }
}

// Chunked and planar buffers made by the allocator, written through the
// storage their Lock hands out. The library must make them: a refusal fails.
struct AllocatedKind {
    const char* name;
    int32_t kind, w, h, b;
};

// googletest finds this overload through the type's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const AllocatedKind& k, std::ostream* os) { *os << k.name; }

// Used both with a parameter (TEST_P) and without one (TEST_F), so SetUp must not call GetParam,
// which is valid only in the parameterised tests.
class AllocatedDumpTest : public DumpTest, public ::testing::WithParamInterface<AllocatedKind> {
protected:
    void SetUp() override {
        DumpTest::SetUp();
        EnableChunks();
    }
};

TEST_P(AllocatedDumpTest, DecodesToEveryPixel) {
    const AllocatedKind& k = GetParam();
    const int32_t w = k.w, h = k.h, b = k.b;
    kro::ImageBuffer* buffer = Keep(Create(w, h, b, k.kind));
    ASSERT_NE(buffer, nullptr) << "the allocator refused " << k.name << " storage";
    // Confirms that the allocator really made the kind asked for; otherwise the casts of the
    // locked storage below would treat it as the wrong layout.
    ASSERT_EQ(buffer->m_nStorageKind, k.kind);
    if (k.kind == Chunked) {
        // 1000 rows of 1200 bytes must not end up in a single block, or the test would say nothing
        // about rows that lie in separate chunks.
        ASSERT_GT(buffer->GetBlockCount(), 1);
    }
    const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(w) * h * b);
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &width, &height));
    if (k.kind == Chunked) {
        auto** rows = static_cast<uint8_t**>(storage);
        // Each row is copied through its own pointer, because rows in different blocks do not
        // follow one another in memory.
        for (int32_t r = 0; r < h; ++r)
            std::memcpy(rows[r], pixels.data() + static_cast<size_t>(r) * w * b, w * b);
    } else {
        auto** planes = static_cast<uint8_t**>(storage);
        // Written for three planes of one-byte samples, as in the one Planar parameter. A
        // parameter with another pixel size needs this loop changed too.
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
            for (int p = 0; p < 3; ++p) planes[p][i] = pixels[i * 3 + p];
    }
    buffer->Unlock();
    const std::string path = Path("allocated.bmp");
    ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
    EXPECT_TRUE(ReadAll(path) == ContiguousDump(w, h, b, pixels));
    // Placed after the comparison with the contiguous dump, so that check runs even where no
    // decoder is available.
    SKIP_WITHOUT_DECODER();
    ExpectDecodesTo(path, w, h, b, pixels);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocatedDumpTest,
                         ::testing::Values(AllocatedKind{"Chunked", Chunked, 300, 1000, 4},  // several chunks
                                           AllocatedKind{"Planar", Planar, 7, 5, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// From the host's side: 8 x bytes per pixel bits (16, 48 and 64 included),
// each pixel's bytes in the order they are stored, and for Planar storage
// plane p holding pixel bytes p x s to p x s + s - 1 (s the sample's bytes),
// a sample's first byte in memory first: a host's uint16_t sample goes out
// low byte first on x64. Pixel i's byte k is 0x10 x k + i + 1 in every case.
TEST_F(AllocatedDumpTest, PixelBytesGoOutAsStored) {
    struct Case {
        int32_t kind, bpp;
    };
    const Case cases[] = {{Contiguous, 1}, {Contiguous, 2}, {Contiguous, 3}, {Contiguous, 6}, {Contiguous, 8},
                          {Planar, 3},     {Planar, 4},     {Planar, 6},     {Planar, 8}};
    const int32_t w = 2;
    // The high digit names the byte and the low digit the pixel: byte 2 of pixel 1 is 0x22. With
    // two pixels of at most eight bytes no value repeats, so a wrong byte in the file tells where
    // it came from.
    auto expected = [](int32_t i, int32_t k) { return static_cast<uint8_t>(0x10 * k + i + 1); };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.bpp) + " bytes per pixel");
        CZEMImageBuffer* buffer = Keep(Create(w, 1, c.bpp, c.kind));
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->m_nStorageKind, c.kind);
        void* storage = nullptr;
        int32_t width = 0, height = 0;
        ASSERT_TRUE(buffer->Lock(&storage, &width, &height));
        for (int32_t i = 0; i < w; ++i) {
            if (c.kind == Contiguous) {
                for (int32_t k = 0; k < c.bpp; ++k)
                    static_cast<uint8_t*>(storage)[i * c.bpp + k] = expected(i, k);
            } else if (c.bpp == 3 || c.bpp == 4) {
                // One-byte samples: plane p simply holds byte p of each pixel.
                for (int32_t p = 0; p < c.bpp; ++p) static_cast<uint8_t**>(storage)[p][i] = expected(i, p);
            } else {
                for (int32_t p = 0; p < c.bpp / 2; ++p) {
                    // Sample p joins bytes 2p and 2p + 1, the first as the low half. For pixel 0
                    // and plane 1 these are 0x21 and 0x31, giving 0x3121, which a little-endian
                    // machine stores as 21 31, the order expected in the file.
                    const uint16_t sample =
                        static_cast<uint16_t>(expected(i, 2 * p) | expected(i, 2 * p + 1) << 8);
                    std::memcpy(static_cast<uint8_t**>(storage)[p] + 2 * i, &sample, 2);
                }
            }
        }
        buffer->Unlock();
        const std::string path = Path("pixels.bmp");
        ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
        const std::vector<uint8_t> file = ReadAll(path);
        // Guards the fixed header offsets read next; the size check further down does the same for
        // the pixel bytes.
        ASSERT_GE(file.size(), 54u);
        EXPECT_EQ(file[28] | file[29] << 8, 8 * c.bpp) << "bits per pixel";
        // The start of the pixels is read from the header, so the same check serves files with and
        // without a palette. The top byte is widened first, so that shifting it by 24 cannot
        // overflow an int.
        const size_t pixels = file[10] | file[11] << 8 | file[12] << 16 | static_cast<size_t>(file[13]) << 24;
        // One row, rounded up to four bytes: two pixels of three bytes take 6 and are stored as 8.
        ASSERT_EQ(file.size(), pixels + (w * c.bpp + 3) / 4 * 4);
        for (int32_t i = 0; i < w; ++i)
            for (int32_t k = 0; k < c.bpp; ++k)
                EXPECT_EQ(file[pixels + i * c.bpp + k], expected(i, k)) << "pixel " << i << ", byte " << k;
    }
}

// A file-mapped buffer swapped out by the Release that leaves it one reference.
class SwappedDumpTest : public DumpTest {
protected:
    // Returns null when the allocator refuses, so callers must assert on the result before using
    // it. The checks inside are EXPECT, because ASSERT cannot be used in a function that returns a
    // value.
    kro::ImageBuffer* SwappedOut(int32_t w, int32_t h, int32_t b, const std::vector<uint8_t>& pixels) {
        IImageBuffer* image = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&image, w, h, b, Contiguous) != KRO_S_OK) return nullptr;
        auto* buffer = Keep(static_cast<kro::ImageBuffer*>(image));
        void* storage = nullptr;
        int32_t width = 0, height = 0;
        EXPECT_TRUE(buffer->Lock(&storage, &width, &height));
        std::memcpy(storage, pixels.data(), pixels.size());
        buffer->Unlock();
        // The pixels are written and the lock given back first. The extra reference then takes the
        // count from one to two, and the Release that brings it back to one is what swaps the
        // buffer out, while the fixture's reference keeps it alive.
        buffer->AddRef();
        buffer->Release();
        EXPECT_TRUE(buffer->NeedsSwapIn());
        return buffer;
    }
};

TEST_F(SwappedDumpTest, DumpPixelsLogsNothingAndLeavesItSwappedOut) {
    kro::ImageBuffer* buffer = SwappedOut(4, 2, 1, PatternBytes(8));
    ASSERT_NE(buffer, nullptr) << "the allocator refused file-mapped storage";
    kro_test::LogCapture log;
    buffer->DumpPixels();
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_TRUE(buffer->NeedsSwapIn());
    // A null view shows that the pixel dump did not map the storage for a moment and then let it
    // go unnoticed by the log check.
    EXPECT_EQ(buffer->m_pMapView, nullptr);
}

TEST_F(SwappedDumpTest, DumpToFileSwapsInAndWritesThePixels) {
    const int32_t w = 5, h = 3, b = 3;
    const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(w) * h * b);
    kro::ImageBuffer* buffer = SwappedOut(w, h, b, pixels);
    ASSERT_NE(buffer, nullptr) << "the allocator refused file-mapped storage";
    const std::string path = Path("swapped.bmp");
    ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
    EXPECT_TRUE(ReadAll(path) == ContiguousDump(w, h, b, pixels));
    SKIP_WITHOUT_DECODER();
    ExpectDecodesTo(path, w, h, b, pixels);
}

// A swap-in that fails leaves GetStorage without pixels: the headers alone
// are not the image, so the dump answers false and the path keeps the file
// it named before.
TEST_F(SwappedDumpTest, FailedSwapInAnswersFalseAndLeavesTheEarlierFile) {
    const int32_t w = 4, h = 3, b = 3;
    const std::vector<uint8_t> pixels = PatternBytes(static_cast<size_t>(w) * h * b);
    kro::ImageBuffer* buffer = SwappedOut(w, h, b, pixels);
    ASSERT_NE(buffer, nullptr) << "the allocator refused file-mapped storage";
    const std::string path = Path("swap-failed.bmp");
    { std::ofstream(path) << "an earlier file"; }
    // Only the first mapping fails, so the second dump further down can succeed with the same
    // buffer.
    kro::fault::FailNth(kro::fault::Op::MapView, 1);
    EXPECT_FALSE(buffer->DumpToFile(path.c_str()));
    const std::vector<uint8_t> earlier = ReadAll(path);
    EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "an earlier file");
    // Counts the directory entries: only the earlier file may be there, no temporary one. This has
    // to run before ContiguousDump, which puts reference.bmp into the same directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
              1)
        << "nothing is left beside it";
    // The failed attempt must leave the buffer in its swapped-out state, from which the next dump
    // maps it again and writes the full image.
    EXPECT_TRUE(buffer->NeedsSwapIn());
    ASSERT_TRUE(buffer->DumpToFile(path.c_str()));
    EXPECT_TRUE(ReadAll(path) == ContiguousDump(w, h, b, pixels));
}

#if !defined(_WIN32)
// Writes that fail part-way: a device that takes nothing, and a file-size
// limit reached after 65536 of 3000054 bytes (in a child process, which
// ignores SIGXFSZ so that the write itself fails).
TEST_F(DumpTest, FailedWritesAnswerFalseAndRemoveOnlyTheirOwnFile) {
    kro::ImageBuffer* small = ContiguousWith(4, 2, 4, PatternBytes(32));
    EXPECT_FALSE(small->DumpToFile("/dev/full"));
    struct stat st {};
    // lstat looks at the path itself without following links, so a device that was removed or
    // replaced by a plain file is noticed here or by the S_ISCHR check below.
    ASSERT_EQ(lstat("/dev/full", &st), 0) << "the device must never be unlinked";
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    kro::ImageBuffer* large = ContiguousWith(1000, 1000, 3, PatternBytes(3000000));
    const std::string path = Path("limited.bmp");
    // The size limit and the ignored signal apply to the whole process, so they are set in a child
    // that has its own copy of the buffer; the parent and later tests keep their normal limits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool result = large->DumpToFile(path.c_str());
        // _exit ends the child at once, without running the test framework's exit work or flushing
        // output buffers copied from the parent. The code 0 means that the dump answered false and
        // the path is gone.
        _exit(result ? 1 : (access(path.c_str(), F_OK) == 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code is meaningful only after a normal exit, so this is checked before WEXITSTATUS
    // is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered true; 2: false, but the partial file remains";
    // Without the limit the same buffer and path succeed, so the failure came from the limit
    // alone. Rows of 3000 bytes need no padding: 54 + 3000000 = 3000054.
    ASSERT_TRUE(large->DumpToFile(path.c_str()));
    EXPECT_EQ(fs::file_size(path), 3000054u);
}
#endif

}  // namespace
