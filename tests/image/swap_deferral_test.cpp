// A swap-out asked for by the thread that holds a file-mapped buffer locked
// waits for that thread's last Unlock: the pointer from Lock stays valid.
// One asked while the library itself reads the pixels waits for the read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../platform/posix/child_process.h"
#include "KroBufferAllocator.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "mapping_fixture.h"

using kro_test::Hex;
using kro_test::kImageTag;
using kro_test::LiveObjects;
using kro_test::Narrow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr int32_t kW = 128, kH = 32;
constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 4;

// The sum wraps modulo 256, so offset 20 gives 265 and is stored as 9. As 13 is odd, 256
// neighbouring bytes all differ, and a copy shifted by one byte shows up.
uint8_t Pattern(size_t offset) { return static_cast<uint8_t>(offset * 13 + 5); }

class SwapDeferralTest : public kro_test::MappingTest {
protected:
    // Writes through m_pData without a Lock, which works because the new buffer is still mapped.
    // The caller gets one reference and no lock, or null when creation fails.
    kro::ImageBuffer* Filled() {
        kro::ImageBuffer* buffer = CreateMapped(kW, kH, 4);
        if (buffer == nullptr) return nullptr;
        for (size_t i = 0; i < kBytes; ++i) buffer->m_pData[i] = Pattern(i);
        return buffer;
    }
    // Each non-null result owes one Unlock; repeated calls on one thread nest.
    static void* LockOnce(kro::ImageBuffer* buffer) {
        void* storage = nullptr;
        int32_t w, h;
        return buffer->Lock(&storage, &w, &h) ? storage : nullptr;
    }
};

enum class Ask { Release, SwapOut };

struct HolderCase {
    const char* what;
    Ask ask;
    // Nested locks taken before the request: 3 means two Unlocks that must keep the view and a
    // third that swaps it out.
    int depth;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.what; }

class HolderAsksTest : public SwapDeferralTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderAsksTest, SwapOutComesAtTheLastUnlock) {
    const HolderCase& c = GetParam();
    kro::ImageBuffer* buffer = Filled();
    ASSERT_NE(buffer, nullptr);
    const auto resident = LiveObjects::Now();
    const std::string self = Hex(buffer);
    const std::string name = Narrow(buffer->GetMappingName());
    void* storage = nullptr;
    for (int i = 0; i < c.depth; ++i) storage = LockOnce(buffer);
    ASSERT_NE(storage, nullptr);

    kro_test::LogCapture log;
    if (c.ask == Ask::Release) {
        // A smart-pointer copy made and dropped while the buffer is locked.
        ASSERT_EQ(buffer->AddRef(), 2);
        log.Clear();
        // Going from 2 to 1 asks for the swap-out, but the count returned does not depend on
        // whether that is put off.
        EXPECT_EQ(buffer->Release(), 1);
        // The buffer is still mapped when Release writes its line.
        EXPECT_THAT(log.Lines(), ElementsAre(kImageTag + "[ Release] m_lRefCount=001, " + self + ", (" +
                                             Hex(storage) + ")"));
    } else {
        // False means nothing was unmapped by this call; the request is kept for the last Unlock
        // all the same.
        EXPECT_FALSE(buffer->SwapOut());
        EXPECT_THAT(log.Lines(), IsEmpty());
    }
    // Stops the test here, since the write below through an unmapped pointer would crash the
    // process.
    ASSERT_EQ(buffer->m_pMapView, storage) << "the pointer from Lock was unmapped";
    auto* pixels = static_cast<uint8_t*>(storage);
    // Written after the request, so finding 0xC3 later shows that the deferred swap-out kept late
    // writes. The pattern's own value there is 0xF8.
    pixels[kBytes - 1] = 0xC3;
    EXPECT_EQ(LiveObjects::Now(), resident);

    log.Clear();
    // Runs depth - 1 times, leaving one Unlock: not at all for depth 1, twice for depth 3.
    for (int i = 1; i < c.depth; ++i) {
        buffer->Unlock();
        ASSERT_EQ(buffer->m_pMapView, storage) << "unmapped before the last Unlock";
    }
    EXPECT_THAT(log.Lines(), IsEmpty());
    buffer->Unlock();
    EXPECT_THAT(log.Lines(), ElementsAre(kImageTag + "[SwapOut][" + self + "] " + name));
    EXPECT_TRUE(buffer->NeedsSwapIn());
    EXPECT_EQ(LiveObjects::Now().views, resident.views - 1);

    // Once only: a later cycle swaps nothing out on its own.
    pixels = static_cast<uint8_t*>(LockOnce(buffer));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[kBytes - 1], 0xC3);
    // The bound leaves out the last byte, which holds 0xC3 instead of the pattern.
    for (size_t i = 0; i + 1 < kBytes; ++i) ASSERT_EQ(pixels[i], Pattern(i)) << i;
    buffer->Unlock();
    EXPECT_FALSE(buffer->NeedsSwapIn());
    EXPECT_EQ(buffer->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderAsksTest,
                         ::testing::Values(HolderCase{"Release", Ask::Release, 1},
                                           HolderCase{"ReleaseNested", Ask::Release, 2},
                                           HolderCase{"SwapOut", Ask::SwapOut, 1},
                                           HolderCase{"SwapOutNested", Ask::SwapOut, 3}),
                         [](const auto& info) { return std::string(info.param.what); });

// A thread that does not hold the buffer swaps it out at once, even while it
// holds others locked.
TEST_F(SwapDeferralTest, HoldingOtherBuffersDefersNothing) {
    kro::ImageBuffer* held = Filled();
    kro::ImageBuffer* other = Filled();
    ASSERT_NE(held, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(LockOnce(held), nullptr);
    kro_test::LogCapture log;
    other->AddRef();
    EXPECT_EQ(other->Release(), 1);
    EXPECT_TRUE(other->NeedsSwapIn());
    EXPECT_EQ(log.Matching("[SwapOut][" + Hex(other) + "]").size(), 1u);
    held->Unlock();
    // Nobody asked to swap this one out, so its Unlock leaves it mapped.
    EXPECT_FALSE(held->NeedsSwapIn());
    EXPECT_EQ(log.Matching("[SwapOut]").size(), 1u);
    other->Release();
    held->Release();
}

// Many buffers held at once on one thread (past the 32 an earlier design
// kept records of): the holder's swap-outs still wait, each until its own
// Unlock.
TEST_F(SwapDeferralTest, ManyHeldEachSwapOutWaitsForItsOwnUnlock) {
    std::vector<kro::ImageBuffer*> held;
    for (int i = 0; i <= 32; ++i) {
        kro::ImageBuffer* buffer = Filled();
        ASSERT_NE(buffer, nullptr) << i;
        ASSERT_NE(LockOnce(buffer), nullptr) << i;
        held.push_back(buffer);
    }
    // Both buffers get their request while all 33 are locked, the last one being past the 32 mark.
    for (kro::ImageBuffer* buffer : {held.front(), held.back()}) {
        SCOPED_TRACE(buffer == held.back() ? "locked last" : "locked first");
        void* const storage = buffer->m_pMapView;
        buffer->AddRef();
        EXPECT_EQ(buffer->Release(), 1);
        ASSERT_EQ(buffer->m_pMapView, storage);
        static_cast<uint8_t*>(storage)[0] = 0x77;
    }
    kro_test::LogCapture log;
    held.back()->Unlock();
    EXPECT_EQ(log.Matching("[SwapOut][" + Hex(held.back()) + "]").size(), 1u);
    // The last buffer is already unlocked, so the loop stops one short. Of these 32 only the first
    // has a request waiting, which makes two swap-outs in all.
    for (size_t i = 0; i + 1 < held.size(); ++i) held[i]->Unlock();
    EXPECT_EQ(log.Matching("[SwapOut][" + Hex(held.front()) + "]").size(), 1u);
    EXPECT_EQ(log.Matching("[SwapOut]").size(), 2u);
    for (kro::ImageBuffer* buffer : held) {
        auto* pixels = static_cast<uint8_t*>(buffer->GetStorage());
        ASSERT_NE(pixels, nullptr);
        // 0x77 was written after the request; the untouched buffers keep Pattern(0), which is 5.
        const bool written = buffer == held.front() || buffer == held.back();
        EXPECT_EQ(pixels[0], written ? 0x77 : Pattern(0));
        buffer->Release();
    }
}

// The library's own reads of the pixels hold them as a Lock does: another
// owner takes and drops a second reference in a loop, each Release leaving
// one reference and asking for a swap-out, and takes the storage again,
// while this thread dumps the buffer. A Release that unmapped the view
// under the dump would end the process, so the dumps run in a child. Rows
// of 1001 x 3 bytes are padded in the file, so the file dump reads the view
// row by row. Messages stay off: a pixel dump is one message per byte.
enum class Dump { ToFile, Pixels };

struct DumpRace {
    const char* what;
    Dump dump;
};

void PrintTo(const DumpRace& c, std::ostream* os) { *os << c.what; }

class DumpRaceTest : public kro_test::LibraryTest, public ::testing::WithParamInterface<DumpRace> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
        dir = std::filesystem::temp_directory_path() /
              ("kro-dump-race-" + std::to_string(kro::os::ProcessId()) + "-" + GetParam().what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    IBufferAllocator* allocator = nullptr;
    std::filesystem::path dir;
};

TEST_P(DumpRaceTest, AnotherOwnersReleaseWaitsForTheDump) {
    constexpr int32_t w = 1001, h = 1000, b = 3;
    constexpr size_t bytes = static_cast<size_t>(w) * h * b;
    constexpr uint32_t stride = (w * b + 3) / 4 * 4;
    const Dump dump = GetParam().dump;
    const std::string path = (dir / "race.bmp").string();
    const auto scenario = [&] {
        IImageBuffer* made = nullptr;
        KRO_CHILD_CHECK(allocator->CreateFileMappingImageBuffer(&made, w, h, b, Contiguous) == KRO_S_OK, 1);
        auto* buffer = static_cast<CZEMImageBuffer*>(made);  // the host's declaration, its slots
        void* storage = nullptr;
        int32_t lw = 0, lh = 0;
        KRO_CHILD_CHECK(buffer->Lock(&storage, &lw, &lh), 2);
        for (size_t i = 0; i < bytes; ++i) static_cast<uint8_t*>(storage)[i] = Pattern(i);
        buffer->Unlock();

        std::atomic<bool> stop{false};
        std::atomic<long> cycles{0}, lost{0};
        std::thread owner([&] {
            while (!stop.load()) {
                buffer->AddRef();
                buffer->Release();
                if (buffer->GetStorage() == nullptr) lost.fetch_add(1);
                cycles.fetch_add(1);
            }
        });
        const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cycles.load() == 0 && std::chrono::steady_clock::now() < started) std::this_thread::yield();
        // A second of dumps, however many a build makes in it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        long raced = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const long before = cycles.load();
            if (dump == Dump::Pixels) {
                buffer->DumpPixels();
            } else {
                KRO_CHILD_CHECK(buffer->DumpToFile(path.c_str()), 3);
                std::ifstream in(path, std::ios::binary);
                const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                                std::istreambuf_iterator<char>());
                KRO_CHILD_CHECK(file.size() == 54 + static_cast<size_t>(stride) * h, 4);
                bool pixelsInTheFile = true;
                for (int32_t r = 0; r < h && pixelsInTheFile; ++r)
                    for (int32_t k = 0; k < w * b && pixelsInTheFile; ++k)
                        pixelsInTheFile = file[54 + static_cast<size_t>(r) * stride + k] ==
                                          Pattern(static_cast<size_t>(r) * w * b + k);
                KRO_CHILD_CHECK(pixelsInTheFile, 5);
            }
            raced += cycles.load() - before;
        }
        stop.store(true);
        owner.join();
        KRO_CHILD_CHECK(raced > 0, 6);
        KRO_CHILD_CHECK(lost.load() == 0, 7);
        // Nothing of a dump's own is left beside its file.
        long entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.path() != path;
        KRO_CHILD_CHECK(entries == 0, 8);
        std::vector<uint8_t> back(bytes);
        IImageBuffer* handle = buffer;
        KRO_CHILD_CHECK(allocator->CopyImageData(&handle, back.data(), 0, bytes, true) == KRO_S_OK, 9);
        for (size_t i = 0; i < bytes; ++i) KRO_CHILD_CHECK(back[i] == Pattern(i), 10);
        KRO_CHILD_CHECK(buffer->Release() == 0, 11);
        std::filesystem::remove_all(dir);  // a child of its own on Windows: its own directory
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Dumps, DumpRaceTest,
                         ::testing::Values(DumpRace{"DumpToFile", Dump::ToFile},
                                           DumpRace{"DumpPixels", Dump::Pixels}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
