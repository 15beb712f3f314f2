// Section 1: the three storage kinds, what Lock hands out for each, and
// why a host reads m_nStorageKind after creation instead of trusting the
// kind it asked for.
#include <cstring>

#include "report.h"
#include "tour.h"

namespace tour {

std::string DescribeStorage(CZEMImageBuffer* image, void* storage) {
    switch (image->m_nStorageKind) {
        case Contiguous: return "pixel base " + Address(storage);
        case Chunked: return "row table of " + std::to_string(image->m_nHeight) + " rows";
        case Planar:
            // The comparison binds before the ?:, so 3 and 6 bytes per pixel mean three planes and
            // other sizes four.
            return "plane array of " + std::to_string(image->m_nBpp == 3 || image->m_nBpp == 6 ? 3 : 4) +
                   " planes";
        default: return "?";
    }
}

namespace {

struct KindCase {
    bool fileMapped;
    StorageKind asked;
};

// Four different values, none of them zero, so swapped bytes or planes show up, and so does a read
// that leaves the zeroed buffer as it was.
const uint8_t kMarker[4] = {0x12, 0x34, 0x56, 0x78};

// The bytes of pixel (x, y), found the way the kind granted lays them out.
// Rows are never padded: a row is width x bytes-per-pixel bytes.
uint8_t* PixelOf(CZEMImageBuffer* image, void* storage, int32_t x, int32_t y, int plane) {
    // Widened to size_t before multiplying, so the offsets below are not computed in 32 bits.
    const size_t bpp = static_cast<size_t>(image->m_nBpp);
    const size_t width = static_cast<size_t>(image->m_nWidth);
    switch (image->m_nStorageKind) {
        // The last pixel of 4000 x 3000 at 4 bytes is at (2999 x 4000 + 3999) x 4 = 47,999,996,
        // the final four of 48,000,000 bytes.
        case Contiguous: return static_cast<uint8_t*>(storage) + (static_cast<size_t>(y) * width + x) * bpp;
        // Goes through the row's own pointer, because rows in different chunks need not follow one
        // another in memory.
        case Chunked: return static_cast<uint8_t**>(storage)[y] + static_cast<size_t>(x) * bpp;
        case Planar:  // one byte per sample at 4 bytes per pixel
            // The same pixel is at 2999 x 4000 + 3999 = 11,999,999 in each plane, with no factor
            // for bytes per pixel. Only this case uses the plane argument.
            return static_cast<uint8_t**>(storage)[plane] + static_cast<size_t>(y) * width + x;
        default: return nullptr;
    }
}

// Writes the marker into the last pixel through what Lock handed out, then
// reads it back with the allocator's CopyImageData (which copies Contiguous
// and Chunked storage only).
std::string WriteAndReadBack(Tour& tour, IImageBuffer* buffer) {
    auto* image = static_cast<CZEMImageBuffer*>(buffer);
    // The last pixel lies furthest into the storage, so a wrong row length or a block that is too
    // short affects it most.
    const int32_t x = image->m_nWidth - 1, y = image->m_nHeight - 1;
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    if (!buffer->Lock(&storage, &width, &height)) return "Lock failed";
    const bool planar = image->m_nStorageKind == Planar;
    if (planar) {
        // Each plane holds one of the pixel's four bytes, so the marker is spread over them; the
        // other kinds keep the four together.
        for (int k = 0; k < 4; ++k) *PixelOf(image, storage, x, y, k) = kMarker[k];
    } else {
        std::memcpy(PixelOf(image, storage, x, y, 0), kMarker, 4);
    }
    buffer->Unlock();

    uint8_t back[4] = {};
    // A byte offset into the image as if its rows were contiguous, also for Chunked storage. At
    // the largest size ParseOptions accepts, 20000 x 20000, it is 1,599,999,996 and still fits
    // int32_t.
    const int32_t offset = (y * width + x) * 4;
    const KroStatus status = tour.allocator->CopyImageData(&buffer, back, offset, 4, true);
    // For planes the refusal is the expected result: the check wants E_POINTER from the copy, and
    // the samples are compared through a second Lock instead.
    if (planar) {
        const bool locked = buffer->Lock(&storage, &width, &height);
        bool same = locked;
        // same starts out as locked, so a failed Lock reads nothing, and the loop ends at the
        // first difference.
        for (int k = 0; same && k < 4; ++k) same = *PixelOf(image, storage, x, y, k) == kMarker[k];
        if (locked) buffer->Unlock();
        tour.Expect(same && status == E_POINTER, "planar samples read back; CopyImageData refuses planes");
        return (same ? "ok (planes); " : "MISMATCH; ") + std::string("CopyImageData: ") + Status(status);
    }
    const bool same = status == KRO_S_OK && std::memcmp(back, kMarker, 4) == 0;
    tour.Expect(same, KindName(image->m_nStorageKind) + " pixel written through Lock reads back");
    return same ? "ok (CopyImageData)" : "MISMATCH " + Status(status);
}

// Creates one buffer, examines it and adds one row to each table. A failed creation is counted as
// a failed check and still gets its rows, so the tour carries on with the next case.
void Show(Tour& tour, IBufferAllocator* allocator, const KindCase& c, const char* switchText, Table& kinds,
          Table& names) {
    const Options& o = tour.options;
    IImageBuffer* buffer = nullptr;
    const KroStatus status =
        c.fileMapped ? allocator->CreateFileMappingImageBuffer(&buffer, o.width, o.height, 4, c.asked)
                     : allocator->CreateImageBuffer(&buffer, o.width, o.height, 4, c.asked);
    // Both tables grow by one row per call, so the size of either gives the number that links
    // their rows.
    const std::string row = std::to_string(names.Size() + 1);
    const std::string how = c.fileMapped ? "file mapping" : "memory";
    if (status != KRO_S_OK || buffer == nullptr) {
        kinds.Row({row, how, KindName(c.asked), switchText, "-", Status(status)});
        names.Row({row, "-"});
        tour.Expect(false, "creating " + KindName(c.asked) + ": " + Status(status));
        return;
    }
    auto* image = static_cast<CZEMImageBuffer*>(buffer);
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    std::string handed = "Lock failed";
    if (buffer->Lock(&storage, &width, &height)) {
        handed = DescribeStorage(image, storage);
        buffer->Unlock();
    }
    const std::string blocks =
        std::to_string(image->GetBlockCount()) + " x " + Bytes(static_cast<uint32_t>(image->GetBlockSize()));
    const std::string check = WriteAndReadBack(tour, buffer);
    std::string granted = KindName(image->m_nStorageKind);
    // Only marked, not counted as a failure: with the switch off, another kind than the one asked
    // for is what the section sets out to show.
    if (image->m_nStorageKind != c.asked) granted += "  <- not as asked";
    kinds.Row({row, how, KindName(c.asked), switchText, granted, handed, blocks, check});
    const wchar_t* name = image->GetMappingName();
    // Tells three cases apart: no name at all, an empty one for process memory, and a real mapping
    // name. Narrow makes a copy, so the row does not depend on the buffer released next.
    names.Row({row, name == nullptr ? "null" : *name == 0 ? "\"\" (process memory)" : Narrow(name)});
    buffer->Release();
}

}  // namespace

// Runs all six combinations of memory and kind with the switch on, then two with it off through an
// allocator of their own. The switch is on again at the end, because the later sections use the
// same process.
void StorageKinds(Tour& tour) {
    const Options& o = tour.options;
    Heading(1, "Storage kinds and what Lock hands out");
    Say("Each buffer below is " + std::to_string(o.width) + " x " + std::to_string(o.height) +
        " pixels of 4 bytes, created by slot 0 (CreateImageBuffer, process memory) or slot 1 "
        "(CreateFileMappingImageBuffer, paging-file sections). Lock hands out an untyped pointer whose "
        "meaning depends on the kind granted, m_nStorageKind: the pixel base for Contiguous, a table of "
        "row pointers for Chunked (rows grouped in chunks of at most 256 KiB), an array of plane pointers "
        "for Planar. Rows are never padded. Without the registry value EnableChunkAllocate every buffer is "
        "Contiguous, whatever was asked: a host that wrote width x height x 4 bytes at a row table would "
        "overwrite the heap, so it reads m_nStorageKind after creation.");
    Table kinds({"#", "storage in", "asked", "switch", "granted (m_nStorageKind)", "Lock hands out",
                 "blocks (count x size)", "last pixel written via Lock"});
    Table names({"#", "GetMappingName()"});
    const KindCase cases[] = {{false, Contiguous}, {false, Chunked}, {false, Planar},
                              {true, Contiguous},  {true, Chunked},  {true, Planar}};
    for (const KindCase& c : cases) Show(tour, tour.allocator, c, "on", kinds, names);

    // The switch is read whenever an allocator is created, and holds for
    // every allocator of the process from then on.
    if (tour.SetChunkSwitch(false)) {
        // Created after the setting has changed, since creation is when the library reads it.
        IBufferAllocator* plain = tour.create();
        for (const KindCase& c : {KindCase{false, Chunked}, KindCase{true, Planar}})
            Show(tour, plain, c, "off", kinds, names);
        tour.destroy(plain);
        tour.SetChunkSwitch(true);
        // Writing the value alone is not enough: this allocator is created just to make the
        // library read the switch again, so that tour.allocator gets chunked storage in the
        // following sections.
        tour.destroy(tour.create());
    }
    // Printed only now because the column widths depend on all rows; messages of failed checks
    // therefore appear above the tables.
    kinds.Print();
    std::printf("\n");
    names.Print();
}

}  // namespace tour
