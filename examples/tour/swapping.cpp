// Section 3: many large file-mapped images alive, one mapped at a time.
// A file-mapped Contiguous buffer is swapped out (its view unmapped, its
// section and pixels kept) by each Release that leaves one reference, and
// swapped in by the next Lock, GetStorage or CopyImageData.
#include <chrono>
#include <cstring>
#include <vector>

#include "host.h"
#include "report.h"
#include "tour.h"

namespace tour {
namespace {

using Clock = std::chrono::steady_clock;

// Row r of image i is filled with one byte value, so that every row can be
// checked after a swap.
uint8_t RowValue(int image, int32_t row) { return static_cast<uint8_t>(image * 37 + row); }

// Reads each image's m_pMapView without locking anything, so taking the count in the middle of a
// step leaves the views as they are. Each comparison adds 0 or 1.
int MappedViews(const std::vector<CZEMImageBuffer*>& images) {
    int mapped = 0;
    for (CZEMImageBuffer* image : images) mapped += image->m_pMapView != nullptr;
    return mapped;
}

// Compares the row with itself shifted by one byte: if every byte equals its neighbour and the
// first equals the expected value, the whole row does. A 4-byte row compares bytes 0-1, 1-2 and
// 2-3. The width must be at least 1, because rowBytes - 1 is unsigned.
bool RowsIntact(const uint8_t* pixels, int image, int32_t width, int32_t height) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* row = pixels + r * rowBytes;
        const uint8_t value = RowValue(image, r);
        if (row[0] != value || std::memcmp(row, row + 1, rowBytes - 1) != 0) return false;
    }
    return true;
}

}  // namespace

void Swapping(Tour& tour) {
    const Options& o = tour.options;
    // Widened before multiplying: 30000 x 30000 x 4 is 3,600,000,000, more than a signed 32-bit
    // product can hold.
    const uint64_t size = static_cast<uint64_t>(o.width) * o.height * 4;
    Heading(3, "Large file-mapped images: many alive, one mapped");
    Say(std::to_string(o.count) + " images of " + Bytes(size) +
        " each are created by slot 1 as Contiguous: each "
        "lives in a paging-file section of its own. The host keeps one reference per image, takes a second "
        "one (AddRef) while it works on an image and gives it back (Release) when done: that Release, "
        "from 2 to 1, flushes and unmaps the view and keeps the section; the next Lock maps it again, "
        "possibly at another address. Only Contiguous buffers in sections swap.");
    // Taken before the first image exists, so that the table shows what this section adds.
    const uint64_t baseline = SharedMappedBytes();
    std::vector<CZEMImageBuffer*> images;
    {
        Progress progress("creating and filling " + std::to_string(o.count) + " images", o.count);
        for (int i = 0; i < o.count; ++i) {
            IImageBuffer* buffer = nullptr;
            // A failed creation ends the filling but not the section: the images made so far are
            // still measured, which is why later steps go by images.size() and not by the
            // requested count.
            if (tour.allocator->CreateFileMappingImageBuffer(&buffer, o.width, o.height, 4, Contiguous) !=
                KRO_S_OK) {
                tour.Expect(false, "creating file-mapped image " + std::to_string(i + 1));
                break;
            }
            void* pixels = nullptr;
            int32_t width = 0, height = 0;
            if (buffer->Lock(&pixels, &width, &height)) {
                for (int32_t r = 0; r < height; ++r)
                    std::memset(static_cast<uint8_t*>(pixels) + static_cast<size_t>(r) * width * 4,
                                RowValue(i, r), static_cast<size_t>(width) * 4);
                buffer->Unlock();
            }
            // Creation leaves one reference, and a swap-out needs a Release that leaves one. Going
            // from 1 to 2 and back triggers it; without the pair the new view would stay mapped.
            buffer->AddRef();
            buffer->Release();  // back to one reference: swapped out
            // The vector takes over the reference from creation, given back in the last loop. The
            // concrete type is kept because the map view and the section name are read through it.
            images.push_back(static_cast<CZEMImageBuffer*>(buffer));
            progress.Step(i + 1);
        }
    }
    // Guards images[0] below and the divisions by images.size() at the end.
    if (images.empty()) return;
    std::printf("  image 1 is section %s\n\n", Narrow(images[0]->GetMappingName()).c_str());

    Table table({"step", "alive", "views mapped", "bytes mapped (system)", "swap-in (Lock)", "read + check",
                 "swap-out (Release 2->1)", "pixels"});
    const std::string alive = std::to_string(images.size());
    // Both values are unsigned, so a reading below the baseline is shown as 0 instead of wrapping
    // to a huge number.
    auto systemBytes = [baseline] {
        const uint64_t now = SharedMappedBytes();
        return Bytes(now > baseline ? now - baseline : 0);
    };
    table.Row({"all created, each released to 1", alive, std::to_string(MappedViews(images)), systemBytes()});
    tour.Expect(MappedViews(images) == 0, "every image is swapped out after creation");
    double swapIn = 0, swapOut = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        IImageBuffer* buffer = images[i];
        // The second reference makes the Release below go from 2 to 1, a swap-out; with one
        // reference it would destroy the image.
        buffer->AddRef();
        void* pixels = nullptr;
        int32_t width = 0, height = 0;
        // The clock runs around Lock alone. Pages of the new view that are first touched by the
        // check are counted as reading, not as swap-in.
        auto start = Clock::now();
        const bool locked = buffer->Lock(&pixels, &width, &height);
        const double inMs = MillisecondsSince(start);
        start = Clock::now();
        // The pixels are looked at only after a successful Lock; a failed one counts as lost
        // pixels.
        const bool intact =
            locked && RowsIntact(static_cast<uint8_t*>(pixels), static_cast<int>(i), width, height);
        const double readMs = MillisecondsSince(start);
        // Sampled while the image is still locked and referenced, since the Release below changes
        // both figures.
        const int viewsInUse = MappedViews(images);
        const std::string bytesInUse = systemBytes();
        // Unlock comes before the clock restarts, so the swap-out time covers Release alone.
        if (locked) buffer->Unlock();
        start = Clock::now();
        buffer->Release();
        const double outMs = MillisecondsSince(start);
        swapIn += inMs;
        swapOut += outMs;
        tour.Expect(intact, "image " + std::to_string(i + 1) + " keeps its pixels through the swap");
        // Two moments are checked: one view while the image was in use, and none now that it is
        // released.
        tour.Expect(viewsInUse == 1 && MappedViews(images) == 0,
                    "only the image in use is mapped (image " + std::to_string(i + 1) + ")");
        // The left figures were saved during use and the right ones are read here, after Release,
        // so a row normally shows "1 -> 0".
        table.Row({"image " + std::to_string(i + 1) + " in use, then released", alive,
                   std::to_string(viewsInUse) + " -> " + std::to_string(MappedViews(images)),
                   bytesInUse + " -> " + systemBytes(), Milliseconds(inMs), Milliseconds(readMs),
                   Milliseconds(outMs), intact ? "kept" : "LOST"});
    }
    // The pointers in the vector dangle after this loop; below it only the vector's size is used.
    for (CZEMImageBuffer* image : images) image->Release();  // 1 -> 0: destroyed, section closed
    table.Row({"all released to 0", "0", "0", systemBytes()});
    table.Print();
    std::printf("  average swap-in %s, swap-out %s per %s image\n",
                Milliseconds(swapIn / images.size()).c_str(), Milliseconds(swapOut / images.size()).c_str(),
                Bytes(size).c_str());
}

}  // namespace tour
