// Chunks in process memory: each chunk is its own page reservation, so that
// no image, however large, needs one large run of address space.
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

}  // namespace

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
    const int32_t last = s.m_nChunkCount - 1;
    for (int32_t i = 0; i <= last; ++i) {
        const kro::os::Result<kro::os::Mapping> base = kro::os::ReservePages(ChunkSize(s, i));
        if (!base) {
            LogChunkFailure(s, i);
            FreeChunks(s);
            kro::DeleteArray(*pppLines);
            return false;
        }
        PlaceChunk(s, i, static_cast<uint8_t*>(base.value.pAddress), *pppLines);
    }
    return true;
}
