// What a filled process-memory image costs in resident memory, as the kernel
// counts it (/proc/self/smaps): whole 2 MiB blocks in huge pages, a short
// tail past them in 4 KiB pages, a longer tail in one more huge page.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../../image/image_fixture.h"
#include "blocks/block_store.h"
#include "image/image_buffer.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20, kKiB = 1ull << 10, kHugePage = 2 * kMiB;

std::string HugePageMode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* mode : {"always", "madvise", "never"})
        if (text.find(std::string("[") + mode + "]") != std::string::npos) return mode;
    return "never";
}

struct Residency {
    uint64_t rss = 0, huge = 0;
};

// Resident bytes of [p, p + n), page by page (mincore), and the huge-page
// bytes of the mappings that start inside it (smaps: a mapping before p may
// have merged with a neighbour, one inside it is the image's own).
Residency ResidentIn(const void* p, uint64_t n) {
    Residency r;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages((n + page - 1) / page);
    if (mincore(const_cast<void*>(p), n, pages.data()) == 0)
        for (unsigned char in : pages) r.rss += (in & 1) * static_cast<uint64_t>(page);
    const auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + n;
    bool inside = false;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        unsigned long a = 0, b = 0;
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find('-') < line.find(' '))
            inside = a >= lo && a < hi;
        else if (inside && std::sscanf(line.c_str(), "AnonHugePages: %llu kB", &kb) == 1)
            r.huge += kb * kKiB;
    }
    return r;
}

struct ResidencyCase {
    const char* name;
    int32_t width, height;
    // Resident bytes at most, and in huge pages at least (where they are on).
    uint64_t maxResident, minHuge;
};

class PageResidencyTest : public kro_test::ImageTest, public testing::WithParamInterface<ResidencyCase> {};

TEST_P(PageResidencyTest, FilledImageIsResidentAsMeasured) {
    const ResidencyCase& c = GetParam();
    const uint64_t bytes = static_cast<uint64_t>(c.width) * c.height * 4;
    std::vector<uint8_t> host(bytes, 0x5A);
    CZEMImageBuffer* buffer = Create(c.width, c.height, 4);
    ASSERT_NE(buffer, nullptr);
    IImageBuffer* handle = buffer;
    ASSERT_EQ(allocator->CopyImageData(&handle, host.data(), 0, bytes, false), KRO_S_OK);
    void* base = nullptr;
    ASSERT_TRUE(buffer->Lock(&base, nullptr, nullptr));
    // Anything the reservation rounded up to lies within the next 2 MiB.
    const Residency r = ResidentIn(base, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    buffer->Unlock();
    EXPECT_GE(r.rss, bytes) << "the filled pixels are not all resident";
    EXPECT_LE(r.rss, c.maxResident) << "KiB resident: " << r.rss / kKiB << " for " << bytes / kKiB
                                    << " KiB of pixels";
    if (HugePageMode() != "never") {
        EXPECT_GE(r.huge, c.minHuge) << "KiB in huge pages: " << r.huge / kKiB << "; a first fill in 4 KiB "
                                     << "pages costs up to 4x as much";
    }
    buffer->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PageResidencyTest,
    testing::Values(
        // 2 MiB + 1 KiB: the tail in one 4 KiB page, not a second huge page.
        ResidencyCase{"OneBlockAndAShortTail", 2049, 256, 2049 * 256 * 4 * 11 / 10, kHugePage},
        // Exactly one block.
        ResidencyCase{"OneWholeBlock", 1024, 512, kHugePage, kHugePage},
        // 2 MiB + 1.8 MiB: the tail is worth a huge page of its own.
        ResidencyCase{"OneBlockAndALongTail", 1000, 1000, 2 * kHugePage, 2 * kHugePage},
        // 45.8 MiB: 22 blocks and a 1.8 MiB tail, all in huge pages.
        ResidencyCase{"ManyBlocksAndALongTail", 4000, 3000, 23 * kHugePage, 23 * kHugePage},
        // 8 MiB + 40 KiB.
        ResidencyCase{"FourBlocksAndAShortTail", 2058, 1024, 2058 * 1024 * 4 * 11 / 10, 4 * kHugePage}),
    [](const testing::TestParamInfo<ResidencyCase>& info) { return std::string(info.param.name); });

class ChunkResidencyTest : public kro_test::ImageTest {};

// Chunks are small; only the reservations they are carved from can hold huge
// pages, so a filled chunked image has most of its bytes in them.
TEST_F(ChunkResidencyTest, FilledChunksAreInHugePages) {
    if (HugePageMode() == "never") GTEST_SKIP() << "transparent huge pages are off on this system";
    EnableChunks();
    const uint64_t bytes = 4000ull * 3000 * 4;
    std::vector<uint8_t> host(bytes, 0x5A);
    kro::ImageBuffer* buffer = Create(4000, 3000, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    IImageBuffer* handle = buffer;
    ASSERT_EQ(allocator->CopyImageData(&handle, host.data(), 0, bytes, false), KRO_S_OK);
    const KroBlockBuffer& store = buffer->m_BlockBuffer;
    Residency total;
    const int32_t perRegion = kro::blocks::ChunksPerRegion(store);
    for (int32_t first = 0; first < store.m_nChunkCount; first += perRegion) {
        const Residency r = ResidentIn(store.m_ppChunks[first], kro::blocks::RegionBytes(store, first));
        total.rss += r.rss;
        total.huge += r.huge;
    }
    EXPECT_GE(total.rss, bytes);
    // Every whole 2 MiB of each region: 7 of them in each of the three.
    EXPECT_GE(total.huge, 21 * kHugePage) << "KiB in huge pages: " << total.huge / kKiB;
    buffer->Release();
}

}  // namespace
