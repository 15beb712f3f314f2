// Chunks in process memory, carved in index order out of regions of whole
// chunks, each region one page reservation. A region is large enough for the
// system to back it with huge pages (a chunk alone never is: a first fill of
// chunks reserved apart faults every 4 KiB), and small enough that no image,
// however large, needs one long run of address space. Each chunk starts on a
// page boundary of its region, as a reservation of its own would.
#include "blocks/block_store.h"
#include "blocks/request_fits.h"
#include "diagnostics/log.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace {

// The lines of chunk nIndex that could not be reserved.
void LogChunkFailure(const KroBlockBuffer& store, int32_t nIndex) {
    if (nIndex < store.m_nChunkCount - 1)
        kro::LogMessageA("[error] bad allocate chunk %d", nIndex);
    else
        kro::LogMessageA("[error] bad allocate chunk last");
    kro::LogMessageA("[error] can not allocate chunk buffer");
}

constexpr uint64_t kRegionBytes = 16ull << 20;
constexpr uint64_t kChunkAlign = 4096;

}  // namespace

uint64_t kro::blocks::ChunkStride(const KroBlockBuffer& s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s.m_nChunkBytes)) + kChunkAlign - 1) / kChunkAlign *
           kChunkAlign;
}

int32_t kro::blocks::ChunksPerRegion(const KroBlockBuffer& s) {
    const uint64_t stride = ChunkStride(s);
    return stride == 0 || stride >= kRegionBytes ? 1 : static_cast<int32_t>(kRegionBytes / stride);
}

uint64_t kro::blocks::RegionBytes(const KroBlockBuffer& s, int32_t nFirst) {
    const int32_t end =
        s.m_nChunkCount - nFirst < ChunksPerRegion(s) ? s.m_nChunkCount : nFirst + ChunksPerRegion(s);
    return static_cast<uint64_t>(end - 1 - nFirst) * ChunkStride(s) + ChunkSize(s, end - 1);
}

bool kro::blocks::AllocateChunks(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp,
                                 uint8_t*** pppLines) {
    FreeChunks(s);
    kro::DeleteArray(*pppLines);
    if (nWidth == 0 || nHeight == 0 || nBpp == 0) return false;

    const bool laidOut = ComputeLayout(s, nWidth, nHeight, nBpp);
    const kro::ChunkRequest request =
        laidOut ? kro::CheckChunkRequest(s, 0) : kro::ChunkRequest::TablesRefused;
    if (request == kro::ChunkRequest::ChunksRefused) {
        // Refused before anything is made, with the lines of a first chunk
        // that cannot be reserved: a host's log reads the same either way.
        LogChunkFailure(s, 0);
        return false;
    }
    if (request == kro::ChunkRequest::Fits) {
        s.m_ppChunks = kro::NewArray<uint8_t*>(static_cast<uint32_t>(s.m_nChunkCount));
        if (s.m_ppChunks != nullptr)
            s.m_pChunkRects = kro::NewArray<KroChunkRect>(static_cast<uint32_t>(s.m_nChunkCount));
        if (s.m_pChunkRects != nullptr) *pppLines = kro::NewArray<uint8_t*>(static_cast<uint32_t>(nHeight));
    }
    if (*pppLines == nullptr) {
        // No layout, or a table that cannot be sized: nothing is reserved yet.
        kro::LogMessageA("[error] can not allocate chunk buffer");
        kro::DeleteArray(s.m_ppChunks);
        kro::DeleteArray(s.m_pChunkRects);
        return false;
    }

    // The tables start all null (zero-filled), so a failure part-way
    // leaves FreeChunks exactly the chunks made so far.
    const int32_t perRegion = ChunksPerRegion(s);
    const uint64_t stride = ChunkStride(s);
    for (int32_t first = 0; first < s.m_nChunkCount; first += perRegion) {
        const kro::os::Result<kro::os::Mapping> region = kro::os::ReservePages(RegionBytes(s, first));
        if (!region) {
            // The first chunk of the region is the first one missing.
            LogChunkFailure(s, first);
            FreeChunks(s);
            kro::DeleteArray(*pppLines);
            return false;
        }
        auto* base = static_cast<uint8_t*>(region.value.pAddress);
        for (int32_t i = first; i < s.m_nChunkCount && i < first + perRegion; ++i)
            PlaceChunk(s, i, base + static_cast<uint64_t>(i - first) * stride, *pppLines);
    }
    return true;
}
