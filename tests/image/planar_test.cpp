// Planar storage: the layouts by bytes per pixel, the values without one,
// and allocation failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "kinds_fixture.h"

using kro_test::Hex;
using kro_test::kImageTag;
using ::testing::ElementsAreArray;

namespace {

// Checks planar storage, where Lock hands out an array of plane pointers instead of pixels. Bytes
// per pixel select the layout: 3 and 6 give three planes, 4 and 8 give four, and the other values
// tried are refused. The failure tests make a chosen heap allocation fail and expect no storage to
// remain. For a buffer still to be created, the constructor's allocations are counted first and
// added; for an existing buffer the plane array is the first allocation.
class PlanarTest : public kro_test::KindsTest {};

TEST_F(PlanarTest, LayoutsByBytesPerPixel) {
    struct Layout {
        int32_t w, h, bpp;
        int planes;
        // Width x height x bytes per pixel, divided by the planes: 4 x 2 x 6 / 3 = 16, so each
        // sample takes two bytes there.
        size_t planeBytes;
    };
    // The last row has no pixels, yet the request succeeds and its four planes are non-null
    // pointers to 0 bytes.
    const Layout layouts[] = {
        {4, 2, 3, 3, 8}, {4, 2, 4, 4, 8}, {4, 2, 6, 3, 16}, {4, 2, 8, 4, 16}, {0, 5, 4, 4, 0},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(::testing::Message() << l.w << " x " << l.h << " x " << l.bpp);
        kro_test::LogCapture log;
        kro::ImageBuffer* buffer = Create(l.w, l.h, l.bpp, Planar);
        ASSERT_NE(buffer, nullptr);
        EXPECT_THAT(
            log.Matching("[Allocate]"),
            ElementsAreArray({kImageTag + "[Allocate][Planar] m_lRefCount=001, " + Hex(buffer) + ", (" +
                              Hex(buffer->m_ppPlanes) + "), (w,h,bpp)=(" + std::to_string(l.w) + "," +
                              std::to_string(l.h) + "," + std::to_string(l.bpp) + ")"}));
        void* storage = nullptr;
        int32_t w = -1, h = -1;
        ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
        EXPECT_EQ(storage, buffer->m_ppPlanes);
        EXPECT_EQ(w, l.w);
        EXPECT_EQ(h, l.h);
        auto** planes = static_cast<uint8_t**>(storage);
        for (int p = 0; p < l.planes; ++p) {
            ASSERT_NE(planes[p], nullptr);
            // New planes must be all zero; for an empty plane the count and the size are both 0.
            EXPECT_EQ(std::count(planes[p], planes[p] + l.planeBytes, 0), static_cast<long>(l.planeBytes));
            // Writing the whole plane stays inside it (AddressSanitizer).
            std::fill(planes[p], planes[p] + l.planeBytes, static_cast<uint8_t>(p + 1));
        }
        buffer->Unlock();
        EXPECT_EQ(buffer->GetBlockCount(), 0);
        EXPECT_EQ(buffer->GetBlockSize(), 0);
        EXPECT_EQ(buffer->GetMappingName(), nullptr);
        EXPECT_EQ(buffer->GetStorage(), storage);
        buffer->Release();
    }
}

TEST_F(PlanarTest, UnsupportedBytesPerPixel) {
    // A refused value gets a message of its own and no [Fail] line, unlike a supported layout that
    // runs out of memory.
    for (int32_t bpp : {1, 2, 5, 7, 9, 0, -3}) {
        SCOPED_TRACE(bpp);
        kro_test::LogCapture log;
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, 4, 2, bpp, Planar), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const std::vector<std::string> lines = log.Lines();
        const std::string self = kro_test::CtorAddress(lines);
        EXPECT_THAT(lines, ElementsAreArray({
                               kImageTag + "[  ctor  ] m_lRefCount=001, " + self,
                               kImageTag + "[Allocate][Planar] unsupported BPP " + std::to_string(bpp),
                               kImageTag + "[  dtor  ] m_lRefCount=-01, " + self,
                           }));
    }
}

TEST_F(PlanarTest, FailedAllocationsFreeEveryPlane) {
    struct Failure {
        const char* what;
        int32_t w, h, bpp;
        int nth;  // counted from the first heap allocation of the branch
    };
    // Allocation 1 is the plane array and allocation k + 1 is plane k, so 4 hits the third plane.
    // The last row arms no fault: -1 x -1 x 2 bytes multiplies to a harmless-looking 2 per plane,
    // and the request must fail all the same.
    const Failure failures[] = {
        {"plane array", 64, 64, 4, 1},
        {"first plane", 64, 64, 4, 2},
        {"third plane", 64, 64, 4, 4},
        {"fourth plane", 64, 64, 8, 5},
        {"a plane no heap can hold", -1, -1, 8, 0},
    };
    // The helper creates a buffer and resets the fault state itself, so it has to run before any
    // fault is armed.
    const int heapBefore = HeapCallsBeforeStorage();
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // Each case starts afresh, since the one without a fault must fail by its size alone.
        kro::fault::Reset();
        // If the constructor made 2 allocations, the third plane would be number 2 + 4 = 6.
        if (f.nth != 0) kro::fault::FailNth(kro::fault::Op::Heap, heapBefore + f.nth);
        kro_test::LogCapture log;
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, f.w, f.h, f.bpp, Planar), BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const std::vector<std::string> lines = log.Lines();
        const std::string self = kro_test::CtorAddress(lines);
        // Whatever was made is freed; LeakSanitizer sees any plane left.
        EXPECT_THAT(lines, ElementsAreArray({
                               kImageTag + "[  ctor  ] m_lRefCount=001, " + self,
                               kImageTag + "[Allocate][Planar][Fail] m_lRefCount=001, " + self +
                                   ", (0), (w,h,bpp)=(0,0,0)",
                               kImageTag + "[  dtor  ] m_lRefCount=-01, " + self,
                           }));
    }
}

// A failed request frees by its own layout, whatever the earlier one was:
// three planes after four, four after three.
TEST_F(PlanarTest, FailureAfterAnotherLayoutFreesByTheRequest) {
    // Eight bytes per pixel give this buffer four planes before the three-plane request below
    // fails.
    kro::ImageBuffer* buffer = Create(4, 2, 8, Planar);
    ASSERT_NE(buffer, nullptr);
    kro::fault::Reset();
    kro::fault::FailNth(kro::fault::Op::Heap, 4);  // array, two planes, the third fails
    // A failed Allocate does not bring the earlier image back: the plane array is null and the
    // sizes are 0 afterwards.
    EXPECT_FALSE(buffer->Allocate(4, 2, 3, Planar));
    EXPECT_EQ(buffer->m_ppPlanes, nullptr);
    EXPECT_EQ(buffer->GetBytesPerPixel(), 0);

    // The same buffer accepts a new request after a failure, which also sets up the opposite
    // change, from three planes to four.
    ASSERT_TRUE(buffer->Allocate(4, 2, 3, Planar));
    kro::fault::Reset();
    kro::fault::FailNth(kro::fault::Op::Heap, 5);  // array, three planes, the fourth fails
    EXPECT_FALSE(buffer->Allocate(4, 2, 4, Planar));
    EXPECT_EQ(buffer->m_ppPlanes, nullptr);
    buffer->Release();
}

}  // namespace
