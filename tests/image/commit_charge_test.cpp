// The commit charges behind every kind of storage: held while the storage
// lives, given back whole when it goes, whatever the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kinds_fixture.h"
#include "platform/os.h"

namespace {

class CommitChargeTest : public kro_test::KindsTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the system keeps the count on Windows";
#endif
        KindsTest::SetUp();
    }
};

struct Kind {
    const char* name;
    bool fileMapped;
    int32_t kind;
};

TEST_F(CommitChargeTest, EveryKindHoldsItsBytesUntilReleased) {
    constexpr int32_t kW = 1000, kH = 1000, kBpp = 4;
    constexpr uint64_t kBytes = uint64_t{kW} * kH * kBpp;
    const Kind kinds[] = {
        {"contiguous", false, Contiguous},
        {"chunked", false, Chunked},
        {"planar", false, Planar},
        {"file-mapped contiguous", true, Contiguous},
        {"file-mapped chunked", true, Chunked},
        {"file-mapped planar", true, Planar},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const uint64_t before = kro::os::CommittedBytes();
        IImageBuffer* buffer = nullptr;
        ASSERT_EQ(k.fileMapped ? allocator->CreateFileMappingImageBuffer(&buffer, kW, kH, kBpp, k.kind)
                               : allocator->CreateImageBuffer(&buffer, kW, kH, kBpp, k.kind),
                  KRO_S_OK);
        EXPECT_GE(kro::os::CommittedBytes() - before, kBytes) << "the pixels are not charged";
        EXPECT_EQ(buffer->Release(), 0);
        EXPECT_EQ(kro::os::CommittedBytes(), before) << "the charge did not come back whole";
    }
    const uint64_t before = kro::os::CommittedBytes();
    IEncodeBuffer* encode = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&encode, static_cast<uint32_t>(kBytes)), KRO_S_OK);
    EXPECT_EQ(kro::os::CommittedBytes() - before, kBytes) << "the encode block is not charged";
    EXPECT_EQ(encode->Release(), 0);
    EXPECT_EQ(kro::os::CommittedBytes(), before);
}

// Many charges at once, given back by their addresses in a shuffled order:
// each must find its own record, however the table's probes ran. The
// addresses are scattered, as pages are, so that probes collide; they are
// only compared, never touched.
TEST_F(CommitChargeTest, ChargesComeBackByTheirAddressInAnyOrder) {
    constexpr size_t kCount = 5000;
    std::mt19937_64 random(11);
    std::vector<const void*> keys(kCount);
    for (const void*& key : keys) key = reinterpret_cast<const void*>((random() | 1) & ~(uint64_t{1} << 63));
    const uint64_t base = kro::os::CommittedBytes();
    std::vector<size_t> order(kCount);
    uint64_t total = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const uint64_t bytes = 4096 + i;
        ASSERT_TRUE(kro::os::ChargeCommit(bytes));
        ASSERT_TRUE(kro::os::RecordCommit(keys[i], bytes));
        total += bytes;
        order[i] = i;
    }
    EXPECT_EQ(kro::os::CommittedBytes() - base, total);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t n = 0; n < kCount; ++n) {
        kro::os::ReleaseCommit(keys[order[n]], 0);  // the recorded size, or nothing
        total -= 4096 + order[n];
        if (n % 499 == 0 || n == kCount - 1) {
            ASSERT_EQ(kro::os::CommittedBytes() - base, total) << "after " << n + 1 << " given back";
        }
    }
    kro::os::ReleaseCommit(keys[0], 0);  // twice: nothing is recorded under it any more
    EXPECT_EQ(kro::os::CommittedBytes(), base);
}

}  // namespace
