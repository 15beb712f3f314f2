// Swapping a file-mapped contiguous buffer out when its last outside
// reference goes and back in when its pixels are next needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "image/image_buffer.h"
#include "mapping_fixture.h"
#include "platform/fault.h"

using kro_test::Hex;
using kro_test::kImageTag;
using kro_test::LiveObjects;
using kro_test::Narrow;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Op = kro::fault::Op;

namespace {

// The sum wraps modulo 256: row 3, column 0 gives 3 * 31 + 1 = 94. Adjacent rows differ by 31 and
// adjacent bytes by 7, so pixels that come back shifted by a byte or a row don't match.
uint8_t Pattern(int32_t row, int32_t column) { return static_cast<uint8_t>(row * 31 + column * 7 + 1); }

// The helpers expect a buffer that still has its one reference from creation. Fill and
// HoldsThePattern both go through Lock, so either of them also brings a swapped-out buffer back
// in.
class SwapTest : public kro_test::MappingTest {
protected:
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
    // the calling test runs on.
    static void Fill(kro::ImageBuffer* buffer) {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
        // Rows are taken to lie back to back with no padding; HoldsThePattern checks the row table
        // against the same stride.
        const int32_t rowBytes = w * buffer->GetBytesPerPixel();
        auto* base = static_cast<uint8_t*>(storage);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < rowBytes; ++c)
                base[static_cast<size_t>(r) * rowBytes + c] = Pattern(r, c);
        buffer->Unlock();
    }
    // Reads the pixels back through the row table of a new Lock.
    static bool HoldsThePattern(kro::ImageBuffer* buffer) {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        if (!buffer->Lock(&storage, &w, &h)) return false;
        const int32_t rowBytes = w * buffer->GetBytesPerPixel();
        // m_pData is read only after Lock, since a swap-in may map the pixels at a new address.
        bool same = storage == buffer->m_pData;
        for (int32_t r = 0; r < h && same; ++r) {
            // The row pointer is compared before it is followed: a wrong one clears same, and the
            // inner loop then reads nothing through it.
            same = buffer->m_ppLines[r] == buffer->m_pData + static_cast<size_t>(r) * rowBytes;
            for (int32_t c = 0; c < rowBytes && same; ++c) same = buffer->m_ppLines[r][c] == Pattern(r, c);
        }
        // Reached after a mismatch too, because the loops end through same instead of returning
        // with the lock held.
        buffer->Unlock();
        return same;
    }
    // Swaps a buffer with one reference out the way a host does it.
    static void HandOutAndBack(kro::ImageBuffer* buffer) {
        // The count must be 1 on entry. It goes 1, 2, 1, and the Release that lands on 1 is what
        // asks for the swap-out.
        buffer->AddRef();
        buffer->Release();
    }
};

// Whether another thread can take the buffer's lock now. A lock wrongly kept
// by this thread is given back so that the helper thread can finish.
bool LockableFromAnotherThread(kro::ImageBuffer* buffer) {
    std::atomic<bool> done{false};
    kro_test::BoundedThread other([&] {
        void* s;
        int32_t w, h;
        // The result of Lock decides only whether to unlock. done is set either way, so the answer
        // is whether Lock came back, not whether it could swap the pixels in.
        if (buffer->Lock(&s, &w, &h)) buffer->Unlock();
        done.store(true);
    });
    // Polls for up to five seconds, so a lock that is still held becomes a false result instead of
    // a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sampled before the Unlock below. Once the lock is given back the helper finishes and sets
    // done, which would hide that it had been blocked.
    const bool lockable = done.load();
    if (!lockable) buffer->Unlock();
    // The helper uses done and buffer by reference, so it has to end before this frame does.
    other.Join("the other thread");
    return lockable;
}

TEST_F(SwapTest, CycleUnmapsTheViewAndBringsThePixelsBack) {
    const auto before = LiveObjects::Now();
    kro::ImageBuffer* buffer = CreateMapped(1000, 600, 4);
    ASSERT_NE(buffer, nullptr);
    Fill(buffer);
    // The address texts are taken while the view is mapped, because m_pData is null after the
    // swap-out. The log capture starts last and so misses the lines from creation.
    const std::string self = Hex(buffer);
    const std::wstring name = buffer->GetMappingName();
    const std::string data = Hex(buffer->m_pData);
    const int mapped = kro_test::MappedSectionViews(name);
    kro_test::LogCapture log;
    EXPECT_EQ(buffer->AddRef(), 2);
    // The swap-out runs inside this Release and before its log line, which is why that line shows
    // the data address as 0 where the AddRef line still shows the real one.
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_THAT(log.Lines(),
                ElementsAre(kImageTag + "[ AddRef ] m_lRefCount=002, " + self + ", (" + data + ")",
                            kImageTag + "[SwapOut][" + self + "] " + Narrow(name),
                            kImageTag + "[ Release] m_lRefCount=001, " + self + ", (0)"));
    EXPECT_TRUE(buffer->NeedsSwapIn());
    // Only the view goes. The section handle stays open and keeps the pixels, so the counts below
    // show one more section than at the start but no more views.
    EXPECT_NE(buffer->m_hFileMapping, nullptr);
    EXPECT_EQ(buffer->m_pMapView, nullptr);
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    EXPECT_EQ(std::wstring(buffer->GetMappingName()), name);
    EXPECT_EQ(buffer->GetWidth(), 1000);
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + 1);
    EXPECT_EQ(LiveObjects::Now().views, before.views);
    EXPECT_EQ(kro_test::MappedSectionViews(name), mapped - 1);

    // Another view of the same size is likely to take the old address.
    kro::ImageBuffer* other = CreateMapped(1000, 600, 4);
    ASSERT_NE(other, nullptr);
    // Counted again with the second buffer in place, so that the later check measures only the
    // view that the Lock adds.
    const int mappedWithOther = kro_test::MappedSectionViews(name);
    log.Clear();
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    // Lock does the swap-in itself. The addresses are compared with the buffer's new fields, not
    // with the old address, which the other buffer may now occupy.
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, buffer->m_pData);
    EXPECT_EQ(buffer->m_pMapView, buffer->m_pData);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 600);
    EXPECT_THAT(log.Lines(), ElementsAre(kImageTag + "[SwapIn][" + Narrow(name) + "] 1000 x 600 x 4, " +
                                         self + ", (" + Hex(buffer->m_pData) + ")"));
    buffer->Unlock();
    EXPECT_TRUE(HoldsThePattern(buffer));
    EXPECT_EQ(kro_test::MappedSectionViews(name), mappedWithOther + 1);
    other->Release();
    buffer->Release();
    EXPECT_EQ(LiveObjects::Now(), before);
}

TEST_F(SwapTest, ResidentBufferSwapsNothing) {
    kro::ImageBuffer* buffer = CreateMapped(64, 64, 4);
    ASSERT_NE(buffer, nullptr);
    uint8_t* data = buffer->m_pData;
    kro_test::LogCapture log;
    void* storage = nullptr;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, data);
    buffer->Unlock();
    // SwapIn returns true for a buffer that is already mapped: the result says that the pixels can
    // be reached, not that a view was made.
    EXPECT_TRUE(buffer->SwapIn());
    EXPECT_EQ(buffer->GetStorage(), data);
    EXPECT_EQ(buffer->m_pData, data);
    EXPECT_THAT(log.Lines(), IsEmpty());
    buffer->Release();
}

TEST_F(SwapTest, SecondSwapOutFindsNoView) {
    kro::ImageBuffer* buffer = CreateMapped(64, 64, 4);
    ASSERT_NE(buffer, nullptr);
    kro_test::LogCapture log;
    // A direct call swaps out without any change to the reference count. The second call returns
    // false and logs nothing, as there is no view left to drop.
    EXPECT_TRUE(buffer->SwapOut());
    EXPECT_EQ(log.Lines().size(), 1u);
    log.Clear();
    EXPECT_FALSE(buffer->SwapOut());
    EXPECT_THAT(log.Lines(), IsEmpty());
    buffer->Release();
}

TEST_F(SwapTest, DestructionFromOneWritesOneSwapOutLine) {
    const auto before = LiveObjects::Now();
    for (bool resident : {true, false}) {
        SCOPED_TRACE(resident ? "resident" : "swapped out");
        kro::ImageBuffer* buffer = CreateMapped(64, 64, 4);
        ASSERT_NE(buffer, nullptr);
        // With the view already gone, the final Release has nothing to swap out. The expected log
        // is then two lines instead of three.
        if (!resident) HandOutAndBack(buffer);
        const std::string self = Hex(buffer);
        // Copied into a string because the buffer no longer exists when the section is looked up
        // by name below.
        const std::wstring name = buffer->GetMappingName();
        kro_test::LogCapture log;
        EXPECT_EQ(buffer->Release(), 0);
        std::vector<std::string> expected;
        if (resident) expected.push_back(kImageTag + "[SwapOut][" + self + "] " + Narrow(name));
        // The address is 0 in both cases, since a resident buffer loses its view before this line
        // is written.
        expected.push_back(kImageTag + "[ Release] m_lRefCount=000, " + self + ", (0), (w,h,bpp)=(64,64,4) ");
        expected.push_back(kImageTag + "[  dtor  ] m_lRefCount=-01, " + self);
        EXPECT_EQ(log.Lines(), expected);
        EXPECT_FALSE(kro_test::SectionExists(name));
        EXPECT_EQ(LiveObjects::Now(), before);
    }
}

TEST_F(SwapTest, ProcessMemoryAndMappedChunksNeverSwap) {
    EnableChunks();
    struct Case {
        const char* what;
        kro::ImageBuffer* buffer;
    };
    // Both buffers are created before the first pass, as the whole list is built first. The live
    // counts are therefore taken anew in each pass.
    for (const Case& c : {Case{"contiguous in process memory", Create(64, 64, 4)},
                          Case{"chunks in file mappings", CreateMapped(1024, 1024, 4, Chunked)}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.buffer, nullptr);
        void* storage = c.buffer->GetStorage();
        ASSERT_NE(storage, nullptr);
        const auto live = LiveObjects::Now();
        kro_test::LogCapture log;
        // This brings the count down to one just as for a swappable buffer, yet the storage
        // pointer has to stay the same and no swap line may appear.
        HandOutAndBack(c.buffer);
        EXPECT_TRUE(log.Matching("[SwapOut]").empty());
        EXPECT_FALSE(c.buffer->SwapOut());
        EXPECT_FALSE(c.buffer->NeedsSwapIn());
        EXPECT_EQ(LiveObjects::Now(), live);
        EXPECT_EQ(c.buffer->GetStorage(), storage);
        EXPECT_TRUE(log.Matching("[SwapIn]").empty());
        c.buffer->Release();
    }
}

TEST_F(SwapTest, GetStorageSwapsInAndLeavesTheLock) {
    kro::ImageBuffer* buffer = CreateMapped(200, 100, 4);
    ASSERT_NE(buffer, nullptr);
    Fill(buffer);
    HandOutAndBack(buffer);
    ASSERT_TRUE(buffer->NeedsSwapIn());
    kro_test::LogCapture log;
    void* storage = buffer->GetStorage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage, buffer->m_pData);
    EXPECT_FALSE(buffer->NeedsSwapIn());
    EXPECT_EQ(log.Matching("[SwapIn]").size(), 1u);
    // GetStorage has no matching Unlock, so it must return with the lock free, or other threads
    // would be shut out.
    EXPECT_TRUE(LockableFromAnotherThread(buffer));
    // A second full cycle. The capture began after the first swap-out, so exactly one such line is
    // expected.
    HandOutAndBack(buffer);
    EXPECT_EQ(log.Matching("[SwapOut]").size(), 1u);
    EXPECT_TRUE(HoldsThePattern(buffer));
    buffer->Release();
}

TEST_F(SwapTest, ReleaseToOneWaitsWhileAnotherThreadHoldsTheLock) {
    kro::ImageBuffer* buffer = CreateMapped(256, 256, 4);
    ASSERT_NE(buffer, nullptr);
    // Raises the count to 2, so that the other thread's Release is the one that reaches 1 and
    // wants to swap out.
    buffer->AddRef();
    void* storage = nullptr;
    int32_t w, h;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    std::atomic<int> stage{0};
    kro_test::BoundedThread releaser([&] {
        stage.store(1);
        buffer->Release();
        stage.store(2);
    });
    kro_test::WaitUntil([&] { return stage.load() != 0; }, "the other thread starting");
    // Gives the Release time to get through if nothing holds it up. Stage 2 at this point would
    // mean that it did not wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stage.load(), 1);
    // The pointer from Lock still reaches mapped pixels.
    auto* pixels = static_cast<uint8_t*>(storage);
    // Touches one byte in every 4096, 64 writes over the 262144 bytes. If the view had been
    // unmapped, these writes would fault.
    for (int i = 0; i < 256 * 256 * 4; i += 4096) pixels[i] = 0x5A;
    EXPECT_EQ(buffer->m_pMapView, storage);
    buffer->Unlock();
    // Only after the join is it certain that the Release has returned and the swap-out is done.
    releaser.Join("the releaser thread");
    EXPECT_EQ(stage.load(), 2);
    EXPECT_TRUE(buffer->NeedsSwapIn());
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    pixels = static_cast<uint8_t*>(storage);
    // The bytes written while the Release was waiting must have survived the swap-out that
    // followed.
    for (int i = 0; i < 256 * 256 * 4; i += 4096) ASSERT_EQ(pixels[i], 0x5A) << i;
    buffer->Unlock();
    buffer->Release();
}

// A Release to one reference whose swap-out is refused (flush or unmap)
// leaves the buffer resident and usable, writes no swap-out line and still
// returns the count.
class RefusedSwapOutTest : public SwapTest, public ::testing::WithParamInterface<Op> {};

TEST_P(RefusedSwapOutTest, ReleaseKeepsTheBufferResident) {
    kro::ImageBuffer* buffer = CreateMapped(120, 40, 4);
    ASSERT_NE(buffer, nullptr);
    Fill(buffer);
    const auto resident = LiveObjects::Now();
    void* const view = buffer->m_pMapView;
    ASSERT_EQ(buffer->AddRef(), 2);
    kro_test::LogCapture log;
    // Armed right before the Release, so that the first flush or unmap after this point is the one
    // refused. The AddRef came before the capture and leaves no line in it.
    kro::fault::FailNth(GetParam(), 1);
    EXPECT_EQ(buffer->Release(), 1);
    // The address is still that of the view, where a successful swap-out would have left 0.
    EXPECT_THAT(log.Lines(), ElementsAre(kImageTag + "[ Release] m_lRefCount=001, " + Hex(buffer) + ", (" +
                                         Hex(view) + ")"));
    EXPECT_EQ(buffer->m_pMapView, view);
    EXPECT_EQ(buffer->m_pData, view);
    ASSERT_NE(buffer->m_ppLines, nullptr);
    EXPECT_FALSE(buffer->NeedsSwapIn());
    EXPECT_EQ(LiveObjects::Now(), resident);
    EXPECT_TRUE(HoldsThePattern(buffer));
    EXPECT_TRUE(log.Matching("[SwapIn]").empty());
    EXPECT_EQ(buffer->Release(), 0);
}

// Each value is one step of the swap-out that can be refused; the lambda makes the test names end
// in Flush or Unmap.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedSwapOutTest, ::testing::Values(Op::FlushView, Op::UnmapView),
                         [](const auto& info) {
                             return std::string(info.param == Op::FlushView ? "Flush" : "Unmap");
                         });

// A swap-in that fails leaves the buffer swapped out, writes its message,
// gives the lock back, and the next caller tries again.
struct SwapInFault {
    // what names the test case, op is the operation made to fail, and call is the text expected in
    // the log. Two cases share the same call text, so only op tells them apart.
    const char* what;
    Op op;
    const char* call;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SwapInFault. Without it a failure would print the parameter as raw bytes.
void PrintTo(const SwapInFault& c, std::ostream* os) { *os << c.what; }

class SwapInFaultTest : public SwapTest, public ::testing::WithParamInterface<SwapInFault> {};

TEST_P(SwapInFaultTest, LeavesTheBufferSwappedOut) {
    const SwapInFault& c = GetParam();
    kro::ImageBuffer* buffer = CreateMapped(300, 200, 4);
    ASSERT_NE(buffer, nullptr);
    Fill(buffer);
    HandOutAndBack(buffer);
    const auto swappedOut = LiveObjects::Now();
    const std::string self = Hex(buffer);
    const std::string message = kImageTag + "[CZEMImageBuffer::SwapIn] " + c.call + " Fail, GetLastError:";

    kro_test::LogCapture log;
    kro::fault::FailNth(c.op, 1);
    // Marker values that no successful Lock would give: a failing Lock must leave the caller's
    // variables untouched.
    void* storage = reinterpret_cast<void*>(0x1);
    int32_t w = -1, h = -1;
    EXPECT_FALSE(buffer->Lock(&storage, &w, &h));
    EXPECT_EQ(storage, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(w, -1);
    // Armed a second time so that GetStorage meets the same failure. Each attempt writes one
    // message, which makes the two lines expected below.
    kro::fault::FailNth(c.op, 1);
    EXPECT_EQ(buffer->GetStorage(), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre(AllOf(StartsWith(message), EndsWith(", " + self)),
                                         AllOf(StartsWith(message), EndsWith(", " + self))));
    // The failing call's own code, whatever the clean-up after it did:
    // ENOMEM / ERROR_NOT_ENOUGH_MEMORY for each of the three.
#if defined(_WIN32)
    const std::string code = message + "8, ";
#else
    // The comma and space after the number keep a longer code such as 120 from matching.
    const std::string code = message + "12, ";
#endif
    EXPECT_THAT(log.Lines(), Each(StartsWith(code)));
    EXPECT_TRUE(buffer->NeedsSwapIn());
    EXPECT_EQ(buffer->m_pMapView, nullptr);
    EXPECT_EQ(buffer->m_pData, nullptr);
    EXPECT_EQ(buffer->m_ppLines, nullptr);
    // Equal counts show that whatever a half-finished swap-in had made was given back.
    EXPECT_EQ(LiveObjects::Now(), swappedOut);

    // The helper thread's Lock is also the next attempt to swap in, now with no fault armed, so
    // the pattern check after it reads restored pixels.
    EXPECT_TRUE(LockableFromAnotherThread(buffer));
    EXPECT_TRUE(HoldsThePattern(buffer));
    buffer->Release();
}

INSTANTIATE_TEST_SUITE_P(Faults, SwapInFaultTest,
                         ::testing::Values(SwapInFault{"Map", Op::MapView, "MapViewOfFile()"},
                                           SwapInFault{"Commit", Op::CommitView, "VirtualAlloc()"},
                                           SwapInFault{"RowTable", Op::Heap, "VirtualAlloc()"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Many large images alive: only the one in use is mapped.
TEST_F(SwapTest, SixtyFourLargeImagesKeepAtMostOneViewMapped) {
    constexpr int kImages = 64;
    const auto before = LiveObjects::Now();
    const int viewsBefore = kro_test::MappedSectionViews(kro_test::kNamePrefix);
    std::vector<kro::ImageBuffer*> buffers;
    for (int i = 0; i < kImages; ++i) {
        // Each image takes 4000 * 3000 * 4 = 48,000,000 bytes, about 3 GB for all 64, and each is
        // swapped out before the next is created.
        kro::ImageBuffer* buffer = CreateMapped(4000, 3000, 4);
        ASSERT_NE(buffer, nullptr) << i;
        buffers.push_back(buffer);
        HandOutAndBack(buffer);
        ASSERT_EQ(LiveObjects::Now().views, before.views) << i;
    }
    EXPECT_EQ(LiveObjects::Now().sections, before.sections + kImages);
    EXPECT_EQ(kro_test::MappedSectionViews(kro_test::kNamePrefix), viewsBefore);

    // The first pass writes one byte into each image and the second reads it back, so every byte
    // goes through a swap-out and a swap-in in between.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kImages; ++i) {
            kro::ImageBuffer* buffer = buffers[i];
            // The extra reference makes the Release at the end of the round land on 1 and unmap
            // this image before the next one is locked.
            buffer->AddRef();
            void* storage = nullptr;
            int32_t w, h;
            ASSERT_TRUE(buffer->Lock(&storage, &w, &h)) << i;
            EXPECT_EQ(LiveObjects::Now().views, before.views + 1);
            EXPECT_EQ(kro_test::MappedSectionViews(kro_test::kNamePrefix), viewsBefore + 1);
            auto* pixels = static_cast<uint8_t*>(storage);
            // Spreads the tested bytes over the images, a different place in each. The last, 63 *
            // 750000 + 3 = 47,250,003, still lies inside the 48,000,000 bytes.
            const size_t at = static_cast<size_t>(i) * 750000 + 3;
            if (pass == 0)
                pixels[at] = static_cast<uint8_t>(i + 1);
            else
                EXPECT_EQ(pixels[at], i + 1) << i;
            buffer->Unlock();
            EXPECT_EQ(buffer->Release(), 1);
            ASSERT_EQ(LiveObjects::Now().views, before.views) << i;
        }
    }
    for (kro::ImageBuffer* buffer : buffers) buffer->Release();
    EXPECT_EQ(LiveObjects::Now(), before);
}

}  // namespace

namespace {

// The bulk copy reaches a swapped-out buffer's pixels by swapping it in, and
// leaves it mapped; a swap-in that fails makes the copy fail and copies nothing.
TEST_F(SwapTest, BulkCopySwapsInFirst) {
    kro::ImageBuffer* buffer = CreateMapped(64, 32, 4);
    ASSERT_NE(buffer, nullptr);
    Fill(buffer);
    HandOutAndBack(buffer);
    ASSERT_TRUE(buffer->NeedsSwapIn());
    IImageBuffer* handle = buffer;
    const int32_t rowBytes = 64 * 4;
    // The 0xee filler lets the failed copy be checked: all 256 bytes must still hold it
    // afterwards.
    std::vector<uint8_t> host(rowBytes, 0xee);

    kro::fault::FailNth(Op::MapView, 1);
    kro_test::LogCapture failing;
    // Asks for 256 bytes from offset 768, which is exactly row 3. The last argument, true, copies
    // from the buffer to the host.
    EXPECT_EQ(allocator->CopyImageData(&handle, host.data(), rowBytes * 3, rowBytes, true), E_POINTER);
    EXPECT_THAT(failing.Lines(),
                ElementsAre(StartsWith(kImageTag + "[CZEMImageBuffer::SwapIn] MapViewOfFile() Fail")));
    EXPECT_EQ(std::count(host.begin(), host.end(), 0xee), rowBytes);
    EXPECT_TRUE(buffer->NeedsSwapIn());

    kro_test::LogCapture log;
    EXPECT_EQ(allocator->CopyImageData(&handle, host.data(), rowBytes * 3, rowBytes, true), KRO_S_OK);
    // An ASSERT, because the next check indexes the first line and needs it to exist.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], StartsWith(kImageTag + "[SwapIn][" + Narrow(buffer->GetMappingName()) +
                                           "] 64 x 32 x 4, " + Hex(buffer) + ", ("));
    for (int32_t c = 0; c < rowBytes; ++c) ASSERT_EQ(host[c], Pattern(3, c)) << c;
    EXPECT_FALSE(buffer->NeedsSwapIn());
    EXPECT_TRUE(LockableFromAnotherThread(buffer));
    buffer->Release();
}

}  // namespace

namespace {

// Chunks in sections take bulk copies across chunk boundaries like chunks in
// process memory, and stay mapped through a Release to one reference.
TEST_F(SwapTest, BulkCopyIntoMappedChunks) {
    EnableChunks();
    kro::ImageBuffer* buffer = CreateMapped(4000, 40, 4, Chunked);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->GetBlockCount(), 3);  // 16 + 16 + 8 rows
    // Rows are 16000 bytes and a full chunk 256000. The copy from 255000 to 555000 puts 1000 bytes
    // in the first chunk, 256000 in the second and 43000 in the third, so it crosses both
    // boundaries.
    std::vector<uint8_t> in(300000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 5);
    IImageBuffer* handle = buffer;
    ASSERT_EQ(allocator->CopyImageData(&handle, in.data(), 255000, in.size(), false), KRO_S_OK);
    // Placed between the two copies so that the copy out also proves that the chunks kept their
    // contents through a Release to one.
    HandOutAndBack(buffer);
    std::vector<uint8_t> out(in.size(), 0);
    ASSERT_EQ(allocator->CopyImageData(&handle, out.data(), 255000, out.size(), true), KRO_S_OK);
    EXPECT_EQ(out, in);
    // Seen through the row table: the last 1000 bytes of row 15, then row 16.
    EXPECT_EQ(buffer->m_ppLines[15][15000], in[0]);
    // Row 16 starts at 16 * 16000 = 256000, which is 1000 bytes past the copy's start at 255000,
    // hence in[1000].
    EXPECT_EQ(buffer->m_ppLines[16][0], in[1000]);
    buffer->Release();
}

}  // namespace
