// The block store: construction, the chunk layout and the release of chunks.
// Chunks in process memory are made in chunks.cpp, byte-range copies are in
// byte_range.cpp.
#include <cstring>

#include "blocks/block_store.h"
#include "diagnostics/log.h"
#include "diagnostics/tags.h"
#include "platform/heap.h"
#include "platform/os.h"

KroBlockBuffer::KroBlockBuffer()
    : m_nWidth(0),
      m_nHeight(0),
      m_nBpp(0),
      m_nRowBytes(0),
      m_nChunkCount(0),
      m_llTotalBytes(0),
      m_nChunkBytes(0),
      m_nChunkPixels(0),
      m_nRowsPerChunk(0),
      m_nLastChunkBytes(0),
      m_nLastChunkPixels(0),
      m_nLastChunkRows(0),
      m_ppChunks(nullptr),
      m_pChunkRects(nullptr),
      m_phFileMappings(nullptr),
      m_ppMapViews(nullptr) {
    kro::RegisterLogTag("KroBlockBuffer", L"KroBlockBuffer");
    std::memset(m_szChunkMappingName, 0, sizeof(m_szChunkMappingName));
}

KroBlockBuffer::~KroBlockBuffer() { kro::blocks::FreeChunks(*this); }

bool kro::blocks::ComputeLayout(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    // Sizes are unsigned 32-bit values; a row or a height that the int32
    // fields cannot hold has no layout, and is refused before anything is stored.
    const uint64_t rowBytes =
        static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) * static_cast<uint32_t>(nBpp);
    if (rowBytes > INT32_MAX || nHeight < 0) return false;
    s.m_nWidth = nWidth;
    s.m_nHeight = nHeight;
    s.m_nBpp = nBpp;
    s.m_llTotalBytes = static_cast<int64_t>(rowBytes * static_cast<uint32_t>(nHeight));
    s.m_nRowBytes = static_cast<int32_t>(rowBytes);
    s.m_nRowsPerChunk = CHUNK_BYTE_BUDGET / s.m_nRowBytes;
    if (s.m_nRowsPerChunk == 0) return false;
    s.m_nChunkBytes = s.m_nRowsPerChunk * s.m_nRowBytes;
    s.m_nChunkPixels = s.m_nRowsPerChunk * nWidth;
    // The exact ceiling; a single-precision quotient agrees with it only
    // below 2^24 rows and would leave rows without a chunk above that.
    s.m_nChunkCount =
        static_cast<int32_t>((static_cast<int64_t>(nHeight) + s.m_nRowsPerChunk - 1) / s.m_nRowsPerChunk);
    s.m_nLastChunkRows = nHeight - s.m_nRowsPerChunk * (s.m_nChunkCount - 1);
    s.m_nLastChunkPixels = s.m_nLastChunkRows * nWidth;
    s.m_nLastChunkBytes = s.m_nLastChunkRows * s.m_nRowBytes;
    return true;
}

uint32_t kro::blocks::ChunkSize(const KroBlockBuffer& s, int32_t nIndex) {
    return static_cast<uint32_t>(nIndex == s.m_nChunkCount - 1 ? s.m_nLastChunkBytes : s.m_nChunkBytes);
}

void kro::blocks::PlaceChunk(KroBlockBuffer& s, int32_t nIndex, uint8_t* pBase, uint8_t** ppLines) {
    const bool last = nIndex == s.m_nChunkCount - 1;
    const int32_t rows = last ? s.m_nLastChunkRows : s.m_nRowsPerChunk;
    const int32_t firstRow = nIndex * s.m_nRowsPerChunk;
    s.m_ppChunks[nIndex] = pBase;
    KroChunkRect& rect = s.m_pChunkRects[nIndex];
    rect.x = 0;
    rect.y = static_cast<int16_t>(static_cast<int16_t>(nIndex) * static_cast<int16_t>(s.m_nRowsPerChunk));
    rect.width = static_cast<int16_t>(s.m_nWidth);
    rect.rows = static_cast<int16_t>(rows);
    for (int32_t j = 0; j < rows; ++j)
        ppLines[firstRow + j] = pBase + static_cast<uint64_t>(j) * static_cast<uint32_t>(s.m_nRowBytes);
}

void kro::blocks::FreeChunks(KroBlockBuffer& s) {
    if (s.m_ppMapViews != nullptr && s.m_ppChunks != nullptr) {
        // Chunks in file mappings are the start of their views.
        for (int32_t i = 0; i < s.m_nChunkCount; ++i) {
            s.m_ppChunks[i] = nullptr;
            if (s.m_ppMapViews[i] != nullptr) {
                // The chunks are going: a view that would not unmap is left to the
                // process's end, as nothing else can be done with it.
                static_cast<void>(kro::os::UnmapView({s.m_ppMapViews[i], ChunkSize(s, i)}));
                s.m_ppMapViews[i] = nullptr;
            }
        }
    }
    kro::DeleteArray(s.m_ppMapViews);
    if (s.m_phFileMappings != nullptr) {
        for (int32_t i = 0; i < s.m_nChunkCount; ++i) {
            if (s.m_phFileMappings[i] != nullptr) {
                // A close that fails cannot be tried again: the handle is forgotten.
                static_cast<void>(kro::os::CloseSection(s.m_phFileMappings[i]));
                s.m_phFileMappings[i] = nullptr;
            }
        }
        kro::DeleteArray(s.m_phFileMappings);
    }
    if (s.m_ppChunks != nullptr) {
        // A region goes with its first chunk; a region is made whole or not at all.
        const int32_t perRegion = ChunksPerRegion(s);
        for (int32_t i = 0; i < s.m_nChunkCount; ++i) {
            if (s.m_ppChunks[i] != nullptr && i % perRegion == 0)
                kro::os::ReleasePages({s.m_ppChunks[i], RegionBytes(s, i)});
            s.m_ppChunks[i] = nullptr;
        }
        kro::DeleteArray(s.m_ppChunks);
    }
    kro::DeleteArray(s.m_pChunkRects);
}
