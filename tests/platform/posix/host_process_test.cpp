// File-mapped buffers in a host process as Linux hosts run: forked children,
// a low descriptor limit, RLIMIT_FSIZE on dumps.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../image/image_fixture.h"
#include "child_process.h"
#include "image/image_buffer.h"
#include "platform/os.h"
#include "platform/posix/section_lookup.h"

namespace {

using kro_test::LiveObjects;

constexpr int32_t kW = 4000, kH = 3000, kBpp = 4;
// 48,000,000 bytes. This still fits int32_t, so the offset of the last four bytes can be cast down
// below without loss.
constexpr uint64_t kBytes = static_cast<uint64_t>(kW) * kH * kBpp;

class HostProcessTest : public kro_test::ImageTest {
protected:
    // Gives null when the allocator refuses, so callers must check. The downcast is unchecked and
    // exposes calls such as NeedsSwapIn; the caller owns the one reference and ends it with
    // Release.
    kro::ImageBuffer* CreateMapped(int32_t w, int32_t h, int32_t bpp, int32_t kind) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, w, h, bpp, kind) != KRO_S_OK) return nullptr;
        return static_cast<kro::ImageBuffer*>(buffer);
    }
    // The last argument of CopyImageData picks the direction: false copies into the buffer, true
    // in Get copies out of it. Offsets count bytes, also in chunked images.
    bool Put(IImageBuffer* b, int32_t offset, std::vector<uint8_t> bytes) {
        return allocator->CopyImageData(&b, bytes.data(), offset, bytes.size(), false) == KRO_S_OK;
    }
    std::vector<uint8_t> Get(IImageBuffer* b, int32_t offset, size_t n) {
        // Filled with 0xFF so that a copy which reports success but writes nothing cannot pass for
        // the zeros expected of a new section. A failed copy returns an empty vector, which equals
        // no expected pattern.
        std::vector<uint8_t> bytes(n, 0xFF);
        if (allocator->CopyImageData(&b, bytes.data(), offset, n, true) != KRO_S_OK) bytes.clear();
        return bytes;
    }
};

// A forked child writes through every kind of view it inherited and makes
// sections of its own; the parent's pixels and new sections stay its own.
TEST_F(HostProcessTest, ForkedChildNeverChangesTheParentsPixels) {
    EnableChunks();
    kro::ImageBuffer* resident = CreateMapped(256, 256, 4, Contiguous);
    kro::ImageBuffer* swapped = CreateMapped(256, 256, 4, Contiguous);
    kro::ImageBuffer* chunked = CreateMapped(256, 512, 4, Chunked);
    ASSERT_TRUE(resident && swapped && chunked);
    const uint64_t n = 256u * 256 * 4;
    ASSERT_TRUE(Put(resident, 0, std::vector<uint8_t>(n, 0x11)));
    ASSERT_TRUE(Put(swapped, 0, std::vector<uint8_t>(n, 0x22)));
    ASSERT_TRUE(Put(chunked, 0, std::vector<uint8_t>(2 * n, 0x33)));
    swapped->AddRef();
    swapped->Release();  // back to one reference: swapped out
    // The fork must find this image without its view, so that the child's Put has to swap it in by
    // itself.
    ASSERT_TRUE(swapped->NeedsSwapIn());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never returns into the test framework or runs the
    // parent's exit handlers. Each check has its own number to tell the failing step.
    if (child == 0) {
        void* pixels = nullptr;
        int32_t w = 0, h = 0;
        KRO_CHILD_CHECK(resident->Lock(&pixels, &w, &h), 10);
        std::memset(pixels, 0xEE, n);
        resident->Unlock();
        KRO_CHILD_CHECK(Put(swapped, 0, std::vector<uint8_t>(n, 0xEE)), 11);
        KRO_CHILD_CHECK(Get(swapped, 0, n) == std::vector<uint8_t>(n, 0xEE), 12);
        KRO_CHILD_CHECK(chunked->Lock(&pixels, &w, &h), 13);
        // Locking a chunked image yields an array of row pointers, not one base address, so each
        // 1024-byte row is written through its own pointer.
        for (int32_t r = 0; r < h; ++r) std::memset(static_cast<uint8_t**>(pixels)[r], 0xEE, 256u * 4);
        chunked->Unlock();
        KRO_CHILD_CHECK(Get(chunked, 0, 2 * n) == std::vector<uint8_t>(2 * n, 0xEE), 14);
        // Left unreleased with 0xCC in it; the parent's fresh image below must show none of these
        // bytes.
        kro::ImageBuffer* mine = CreateMapped(256, 256, 4, Contiguous);
        KRO_CHILD_CHECK(mine != nullptr && Put(mine, 0, std::vector<uint8_t>(n, 0xCC)), 15);
        _exit(0);
    }
    int status = 0;
    // The parent reads its pixels only after the child has ended, when every write the child makes
    // is done. A failure prints the raw wait status: exit code 11 shows as 2816.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    EXPECT_EQ(Get(resident, 0, n), std::vector<uint8_t>(n, 0x11));
    EXPECT_EQ(Get(swapped, 0, n), std::vector<uint8_t>(n, 0x22));
    EXPECT_EQ(Get(chunked, 0, 2 * n), std::vector<uint8_t>(2 * n, 0x33));
    kro::ImageBuffer* fresh = CreateMapped(256, 256, 4, Contiguous);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Get(fresh, 0, n), std::vector<uint8_t>(n, 0));
    for (kro::ImageBuffer* b : {resident, swapped, chunked, fresh}) b->Release();
}

// 64 chunked file-mapped 4000 x 3000 x 4 images (188 sections each) alive at
// once under a descriptor limit of 256: created, written across chunk
// boundaries, swapped, read back and released with nothing left.
TEST_F(HostProcessTest, SixtyFourChunkedImagesUnderALowDescriptorLimit) {
    EnableChunks();
    const auto scenario = [&] {
        rlimit limit{256, 256};
        KRO_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0, 1);
        // Counted before the first image is made, as the baseline for the comparison after the
        // last release.
        const LiveObjects before = LiveObjects::Now();
        // With boundaries every 256000 bytes, four bytes at 255998 fall two on each side, and at
        // 25599997 three before and one after. The others are the first and last four bytes of the
        // image.
        const std::vector<int32_t> offsets = {0, 255998, 256000 * 100 - 3, static_cast<int32_t>(kBytes - 4)};
        std::vector<kro::ImageBuffer*> images;
        for (int i = 0; i < 64; ++i) {
            kro::ImageBuffer* b = CreateMapped(kW, kH, kBpp, Chunked);
            if (b == nullptr) std::fprintf(stderr, "image %d not created\n", i);
            KRO_CHILD_CHECK(b != nullptr, 2);
            // Image 5 gets 5, 6, 7, 8 at each offset, so bytes that come from another image are
            // noticed.
            for (int32_t at : offsets)
                KRO_CHILD_CHECK(Put(b, at, {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)}), 3);
            b->AddRef();
            b->Release();
            images.push_back(b);
        }
        // Reading starts only once all 64 images are written, so a later image that overwrote an
        // earlier one would show here.
        for (int i = 0; i < 64; ++i)
            for (int32_t at : offsets)
                KRO_CHILD_CHECK(
                    Get(images[i], at, 4) ==
                        std::vector<uint8_t>({uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)}),
                    4);
        for (kro::ImageBuffer* b : images) b->Release();
        KRO_CHILD_CHECK(LiveObjects::Now() == before, 5);
        KRO_CHILD_CHECK(kro::os::pool::OpenPools() <= 1, 6);
        _exit(0);
    };
    // The scenario runs in a child process, so the lowered descriptor limit ends with it.
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A dump that would pass RLIMIT_FSIZE fails before the file is touched.
TEST_F(HostProcessTest, DumpBeyondTheFileSizeLimitFailsUntouched) {
    // 4,000,000 bytes of pixels, 40 times the file size limit set below.
    kro::ImageBuffer* image = Create(1000, 1000, 4);
    ASSERT_NE(image, nullptr);
    const std::string path = "/tmp/kro-dump-fsize-" + std::to_string(getpid()) + ".bmp";
    const auto scenario = [&] {
        FILE* old = std::fopen(path.c_str(), "w");
        std::fputs("previous dump", old);
        std::fclose(old);
        rlimit limit{100000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        // By default a write past the limit raises SIGXFSZ and ends the process, so the dump has
        // to return false before it comes to that.
        KRO_CHILD_CHECK(!image->DumpToFile(path.c_str()), 1);
        struct stat st {};
        // 13 is the length of the text written above; a truncated or partly written file would
        // differ.
        KRO_CHILD_CHECK(stat(path.c_str(), &st) == 0 && st.st_size == 13, 2);
        unlink(path.c_str());
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    image->Release();
}

}  // namespace
