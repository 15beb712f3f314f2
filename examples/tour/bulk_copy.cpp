// Section 2: CopyImageData, the allocator's copy between host memory and
// an image's storage, which sees every storage as one run of packed rows.
#include <chrono>
#include <cstring>
#include <vector>

#include "report.h"
#include "tour.h"

namespace tour {
namespace {

using Clock = std::chrono::steady_clock;

// One row of the table. The kind is the one asked for; the kind granted is read from the buffer
// after creation and can differ.
struct CopyCase {
    const char* label;
    bool fileMapped;
    StorageKind kind;
};

// Fills with a repeatable sequence: the same seed gives the same bytes, and the 32-bit product
// wraps by design. Varying data makes a misplaced row visible, which a constant fill would hide. A
// size that is no multiple of 4 ends in a shorter copy: 10 bytes are written as 4, 4 and 2.
void Fill(std::vector<uint8_t>& bytes, uint32_t seed) {
    uint32_t x = seed;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(&bytes[i], &x, bytes.size() - i < 4 ? bytes.size() - i : 4);
    }
}

// Copies in, wipes out, copies back and compares, adding one table row on each path. The vectors
// are shared by the cases and must have the same size, since the length of in is used for both
// directions.
void RoundTrip(Tour& tour, const CopyCase& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
               Table& table) {
    const Options& o = tour.options;
    IImageBuffer* buffer = nullptr;
    const KroStatus created =
        c.fileMapped ? tour.allocator->CreateFileMappingImageBuffer(&buffer, o.width, o.height, 4, c.kind)
                     : tour.allocator->CreateImageBuffer(&buffer, o.width, o.height, 4, c.kind);
    if (created != KRO_S_OK) {
        table.Row({c.label, Status(created)});
        tour.Expect(false, std::string("creating ") + c.label);
        return;
    }
    auto* image = static_cast<CZEMImageBuffer*>(buffer);
    if (c.fileMapped) {  // one reference left: swapped out
        buffer->AddRef();
        buffer->Release();
    }
    // Chunks in sections stay mapped; only a Contiguous section swaps.
    const bool swaps = c.fileMapped && image->m_nStorageKind == Contiguous;
    // Sampled before the first copy, which maps the view again; afterwards there would be no
    // telling whether the buffer had been swapped out. The test uses the kind granted, not the
    // kind asked for.
    const bool wasSwappedOut = swaps && image->m_pMapView == nullptr;
    const uint64_t size = in.size();

    auto start = Clock::now();
    // The last argument gives the direction: false reads from host memory, true writes to it. One
    // pointer parameter serves both, hence the const_cast on data that is only read here.
    const KroStatus copiedIn =
        tour.allocator->CopyImageData(&buffer, const_cast<uint8_t*>(in.data()), 0, size, false);
    const double inMs = MillisecondsSince(start);
    // After an earlier case that succeeded, out still equals in, so without this wipe a copy that
    // wrote nothing would pass. It stands between the two timed spans and counts in neither.
    std::memset(out.data(), 0, out.size());
    start = Clock::now();
    const KroStatus copiedOut = tour.allocator->CopyImageData(&buffer, out.data(), 0, size, true);
    const double outMs = MillisecondsSince(start);

    std::string result;
    // Both kinds are checked because a request for Planar may be granted another kind, which then
    // has to pass the ordinary round trip. For real planar storage the refusal is the expected
    // result, so E_POINTER in both directions passes.
    if (c.kind == Planar && image->m_nStorageKind == Planar) {
        tour.Expect(copiedIn == E_POINTER && copiedOut == E_POINTER, "CopyImageData refuses planar storage");
        result = "refused: " + Status(copiedIn) + " (planes are not one run of rows)";
        table.Row({c.label, KindName(image->m_nStorageKind), "-", "-", result});
    } else {
        const bool same = copiedIn == KRO_S_OK && copiedOut == KRO_S_OK && in == out;
        tour.Expect(same, std::string(c.label) + ": bytes copied in come back out");
        result = same ? "same bytes" : "MISMATCH " + Status(copiedIn) + " " + Status(copiedOut);
        if (swaps) {
            // Needs both observations: no view before the copies and a view after them. A buffer
            // that was never swapped out fails the check, even if its bytes match.
            const bool swappedIn = wasSwappedOut && image->m_pMapView != nullptr;
            tour.Expect(swappedIn, "CopyImageData swaps a swapped-out buffer in");
            result += swappedIn ? "; swapped in by the copy" : "; NOT swapped in";
        } else if (c.fileMapped) {
            result += "; chunks stay mapped";
        }
        table.Row({c.label, KindName(image->m_nStorageKind), Milliseconds(inMs) + ", " + Rate(size, inMs),
                   Milliseconds(outMs) + ", " + Rate(size, outMs), result});
    }
    buffer->Release();
}

// A range that starts in the last row of the first chunk and runs on into
// the next chunk lands in two chunks, row by row, as the row table shows.
void AcrossChunks(Tour& tour) {
    const Options& o = tour.options;
    IImageBuffer* buffer = nullptr;
    if (tour.allocator->CreateImageBuffer(&buffer, o.width, o.height, 4, Chunked) != KRO_S_OK) return;
    auto* image = static_cast<CZEMImageBuffer*>(buffer);
    const KroBlockBuffer& blocks = image->m_BlockBuffer;
    const int32_t rowBytes = o.width * 4;
    // Without chunked storage of at least two chunks there is no boundary to cross, so the
    // demonstration is left out without counting as a failure.
    if (image->m_nStorageKind != Chunked || blocks.m_nChunkCount < 2) {
        buffer->Release();
        return;
    }
    const int32_t lastRow = blocks.m_nRowsPerChunk - 1;
    // Starts 1000 bytes before the chunk boundary. With 16 rows of 4000 bytes per chunk the
    // boundary is at 64000 and the offset is 63000: the 3000 bytes fill the last 1000 of row 15
    // and the first 2000 of row 16. The comparison below expects those 2000 within one row, so it
    // relies on rows of at least 2000 bytes, a width of 500.
    const int32_t offset = blocks.m_nRowsPerChunk * rowBytes - 1000;
    std::vector<uint8_t> range(3000);
    Fill(range, 7);
    const KroStatus status =
        tour.allocator->CopyImageData(&buffer, range.data(), offset, range.size(), false);
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    bool same = false;
    // Reads back through the row table and not through CopyImageData, so that an offset error made
    // alike in both directions would still show. Each row is reached by its own pointer, because
    // rows of different chunks need not be adjacent.
    if (buffer->Lock(&storage, &width, &height)) {
        uint8_t** rows = static_cast<uint8_t**>(storage);
        same = std::memcmp(rows[lastRow] + rowBytes - 1000, range.data(), 1000) == 0 &&
               std::memcmp(rows[lastRow + 1], range.data() + 1000, 2000) == 0;
        buffer->Unlock();
    }
    tour.Expect(status == KRO_S_OK && same, "a range across two chunks lands row by row");
    std::printf(
        "  Chunked: %d chunks of %d rows (%s each). 3000 bytes copied in at offset %d: the first 1000 are\n"
        "  the end of row %d (last of chunk 0), the other 2000 start row %d (first of chunk 1): %s\n",
        blocks.m_nChunkCount, blocks.m_nRowsPerChunk,
        Bytes(static_cast<uint32_t>(blocks.m_nChunkBytes)).c_str(), offset, lastRow, lastRow + 1,
        same ? "as the row table shows" : "NOT where the row table says");

    // Past the end the range is shortened, not refused.
    uint8_t tail[100] = {};
    const int32_t size = o.width * o.height * 4;
    // The host array has room for all 100 bytes asked for, although only the 10 from size - 10 to
    // the end exist in the image.
    const KroStatus shortened = tour.allocator->CopyImageData(&buffer, tail, size - 10, sizeof(tail), true);
    tour.Expect(shortened == KRO_S_OK, "a range past the end is shortened");
    std::printf(
        "  100 bytes asked from 10 bytes before the end: %s, 10 bytes copied; the host is not told how "
        "many\n",
        Status(shortened).c_str());
    buffer->Release();
}

}  // namespace

void BulkCopy(Tour& tour) {
    const Options& o = tour.options;
    Heading(2, "Bulk copy in and out");
    // The cast widens the first factor, so the whole product is computed in 64 bits.
    const uint64_t size = static_cast<uint64_t>(o.width) * o.height * 4;
    Say("Slot 3, CopyImageData, copies a byte range between host memory and a buffer without a Lock: "
        "offset and length count bytes of packed rows (row r starts at r x width x 4), whatever the "
        "storage kind. A swapped-out buffer is mapped again first. Below, " +
        Bytes(size) + " are copied in and back out of each kind.");
    std::vector<uint8_t> in(size), out(size);
    Fill(in, 1);
    Table table({"buffer", "granted", "copy in", "copy out", "result"});
    // Contiguous and Chunked are each tried in memory and in sections, since a section adds the
    // swap to the copy; Planar is there to show the refusal.
    const CopyCase cases[] = {{"Contiguous, memory", false, Contiguous},
                              {"Chunked, memory", false, Chunked},
                              {"Contiguous, swapped-out section", true, Contiguous},
                              {"Chunked, sections", true, Chunked},
                              {"Planar, memory", false, Planar}};
    for (const CopyCase& c : cases) RoundTrip(tour, c, in, out, table);
    table.Print();
    std::printf("\n");
    AcrossChunks(tour);
}

}  // namespace tour
