// Threads sharing file-mapped buffers: each locks one, makes and drops a
// smart-pointer copy (the Release leaves one reference and asks for a
// swap-out) and writes its own row through the pointer from Lock; another
// thread drops references of its own and copies pixels out. Every write
// must land in its buffer and survive the swap-outs; nothing is left behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bounded_stress.h"
#include "diagnostics/log_state.h"
#include "image/image_buffer.h"
#include "mapping_fixture.h"
#include "platform/atomics.h"

namespace {

constexpr int kBuffers = 4;
constexpr int kHolders = 3;
constexpr int32_t kW = 128, kH = 16;
constexpr size_t kRow = kW * 4;
constexpr size_t kBytes = kRow * kH;
// Row h belongs to holder h; the rows from kHolders on are never written
// after creation.
constexpr size_t kFixedFrom = kHolders * kRow;

uint8_t Fixed(int buffer, size_t offset) { return static_cast<uint8_t>(buffer * 29 + offset * 3); }

class SwapStressTest : public kro_test::MappingTest {};

TEST_F(SwapStressTest, HoldersCopiesAndReleasesOnSharedBuffers) {
    const auto before = kro_test::LiveObjects::Now();
    std::vector<kro::ImageBuffer*> buffers;
    for (int b = 0; b < kBuffers; ++b) {
        kro::ImageBuffer* buffer = CreateMapped(kW, kH, 4);
        ASSERT_NE(buffer, nullptr);
        for (size_t i = 0; i < kBytes; ++i) buffer->m_pData[i] = Fixed(b, i);
        buffers.push_back(buffer);
    }
    kro::AtomicStore(&kro::g_LogState.m_bDumpMsg, false);  // the log would be the bottleneck

    // What each holder wrote last into each buffer; 0 for not yet.
    std::array<std::array<uint8_t, kBuffers>, kHolders> last{};
    std::array<int, kHolders + 1> faults{};
    const auto rounds = kro_test::RunStress(
        kHolders + 1, {100000, std::chrono::milliseconds(500)}, [&](int worker, int round) {
            const int b = (round + worker) % kBuffers;
            kro::ImageBuffer* buffer = buffers[b];
            if (worker == kHolders) {
                // Not a holder: its Release waits for whoever holds the
                // buffer, and its copy sees whole rows.
                buffer->AddRef();
                buffer->Release();
                std::vector<uint8_t> host(kBytes - kFixedFrom);
                IImageBuffer* handle = buffer;
                if (allocator->CopyImageData(&handle, host.data(), static_cast<int32_t>(kFixedFrom),
                                             host.size(), true) != KRO_S_OK ||
                    host[host.size() - 1] != Fixed(b, kBytes - 1) || host[0] != Fixed(b, kFixedFrom))
                    ++faults[worker];
                return;
            }
            void* storage = nullptr;
            int32_t w, h;
            if (!buffer->Lock(&storage, &w, &h)) {
                ++faults[worker];
                return;
            }
            buffer->AddRef();
            buffer->Release();
            if ((round & 3) == 0) buffer->SwapOut();  // asked for directly, too
            auto* row = static_cast<uint8_t*>(storage) + worker * kRow;
            const uint8_t expected = last[worker][b];
            if (expected != 0 && (row[0] != expected || row[kRow - 1] != expected)) ++faults[worker];
            if (static_cast<uint8_t*>(storage)[kBytes - 1] != Fixed(b, kBytes - 1)) ++faults[worker];
            const auto value = static_cast<uint8_t>(round % 255 + 1);
            std::memset(row, value, kRow);
            last[worker][b] = value;
            buffer->Unlock();
        });
    std::printf("rounds %d %d %d, copier %d\n", rounds[0], rounds[1], rounds[2], rounds[kHolders]);
    for (int worker = 0; worker <= kHolders; ++worker) {
        EXPECT_GT(rounds[worker], 0) << worker;
        EXPECT_EQ(faults[worker], 0) << "worker " << worker;
    }

    for (int b = 0; b < kBuffers; ++b) {
        SCOPED_TRACE("buffer " + std::to_string(b));
        const auto* bytes = static_cast<const uint8_t*>(buffers[b]->GetStorage());
        ASSERT_NE(bytes, nullptr);
        for (int holder = 0; holder < kHolders; ++holder) {
            const uint8_t value = last[holder][b];
            for (size_t i = holder * kRow; i < (holder + 1) * kRow; ++i)
                ASSERT_EQ(bytes[i], value != 0 ? value : Fixed(b, i))
                    << "holder " << holder << ", byte " << i;
        }
        for (size_t i = kFixedFrom; i < kBytes; ++i) ASSERT_EQ(bytes[i], Fixed(b, i)) << i;
        EXPECT_EQ(buffers[b]->Release(), 0);
    }
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

}  // namespace
