// What a host that paints through Lock meets after a swap-in: every page of
// the view is mapped already, so its writes take no fault per page.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../image/image_fixture.h"

namespace {

// Pages of [p, p + n) with a page-table entry now (/proc/self/pagemap).
uint64_t MappedPages(const void* p, uint64_t n) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const uint64_t first = reinterpret_cast<uintptr_t>(p) / page, count = (n + page - 1) / page;
    std::vector<uint64_t> entries(count);
    const ssize_t got = pread(fd, entries.data(), count * sizeof(uint64_t), static_cast<off_t>(first * 8));
    close(fd);
    uint64_t mapped = 0;
    for (ssize_t i = 0; i < got / 8; ++i) mapped += entries[static_cast<size_t>(i)] >> 63;
    return mapped;
}

class SwapInPagesTest : public kro_test::ImageTest {};

TEST_F(SwapInPagesTest, LockAfterSwapInMapsEveryPage) {
    if (access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "/proc/self/pagemap cannot be read here";
    const int32_t w = 1000, h = 750;
    const uint64_t bytes = uint64_t{w} * h * 4, pages = (bytes + 4095) / 4096;
    IImageBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&buffer, w, h, 4, Contiguous), KRO_S_OK);
    std::vector<uint8_t> host(bytes, 0x5A);
    ASSERT_EQ(allocator->CopyImageData(&buffer, host.data(), 0, bytes, false), KRO_S_OK);
    buffer->AddRef();
    buffer->Release();  // one reference left: swapped out
    void* base = nullptr;
    ASSERT_TRUE(buffer->Lock(&base, nullptr, nullptr));
    EXPECT_EQ(MappedPages(base, bytes), pages);
    // The pixels are the section's, not fresh pages.
    EXPECT_EQ(static_cast<uint8_t*>(base)[bytes - 1], 0x5A);
    buffer->Unlock();
    buffer->Release();
}

}  // namespace
