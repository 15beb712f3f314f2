// The block store: construction, the chunk layout and the release of chunks.
// Chunks in process memory are made in chunks.cpp, byte-range copies are in
// byte_range.cpp.
#include <cstring>

#include "KroBlockBuffer.h"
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

KroBlockBuffer::~KroBlockBuffer() { FreeChunks(); }

bool KroBlockBuffer::ComputeLayout(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    // Sizes are unsigned 32-bit values; a row or a height that the int32
    // fields cannot hold has no layout, and is refused before anything is stored.
    const uint64_t rowBytes = static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) *
                              static_cast<uint32_t>(nBpp);
    if (rowBytes > INT32_MAX || nHeight < 0) return false;
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nBpp = nBpp;
    m_llTotalBytes = static_cast<int64_t>(rowBytes * static_cast<uint32_t>(nHeight));
    m_nRowBytes = static_cast<int32_t>(rowBytes);
    m_nRowsPerChunk = CHUNK_BYTE_BUDGET / m_nRowBytes;
    if (m_nRowsPerChunk == 0) return false;
    m_nChunkBytes = m_nRowsPerChunk * m_nRowBytes;
    m_nChunkPixels = m_nRowsPerChunk * nWidth;
    // The exact ceiling; a single-precision quotient agrees with it only
    // below 2^24 rows and would leave rows without a chunk above that.
    m_nChunkCount = static_cast<int32_t>((static_cast<int64_t>(nHeight) + m_nRowsPerChunk - 1) /
                                         m_nRowsPerChunk);
    m_nLastChunkRows = nHeight - m_nRowsPerChunk * (m_nChunkCount - 1);
    m_nLastChunkPixels = m_nLastChunkRows * nWidth;
    m_nLastChunkBytes = m_nLastChunkRows * m_nRowBytes;
    return true;
}

uint32_t KroBlockBuffer::ChunkSize(int32_t nIndex) const {
    return static_cast<uint32_t>(nIndex == m_nChunkCount - 1 ? m_nLastChunkBytes : m_nChunkBytes);
}

void KroBlockBuffer::PlaceChunk(int32_t nIndex, uint8_t* pBase, uint8_t** ppLines) {
    const bool last = nIndex == m_nChunkCount - 1;
    const int32_t rows = last ? m_nLastChunkRows : m_nRowsPerChunk;
    const int32_t firstRow = nIndex * m_nRowsPerChunk;
    m_ppChunks[nIndex] = pBase;
    KroChunkRect& rect = m_pChunkRects[nIndex];
    rect.x = 0;
    rect.y = static_cast<int16_t>(static_cast<int16_t>(nIndex) * static_cast<int16_t>(m_nRowsPerChunk));
    rect.width = static_cast<int16_t>(m_nWidth);
    rect.rows = static_cast<int16_t>(rows);
    for (int32_t j = 0; j < rows; ++j)
        ppLines[firstRow + j] = pBase + static_cast<uint64_t>(j) * static_cast<uint32_t>(m_nRowBytes);
}

void KroBlockBuffer::FreeChunks() {
    if (m_ppMapViews != nullptr && m_ppChunks != nullptr) {
        // Chunks in file mappings are the start of their views.
        for (int32_t i = 0; i < m_nChunkCount; ++i) {
            m_ppChunks[i] = nullptr;
            if (m_ppMapViews[i] != nullptr) {
                kro::os::UnmapView(m_ppMapViews[i], ChunkSize(i));
                m_ppMapViews[i] = nullptr;
            }
        }
    }
    kro::DeleteArray(m_ppMapViews);
    if (m_phFileMappings != nullptr) {
        for (int32_t i = 0; i < m_nChunkCount; ++i) {
            if (m_phFileMappings[i] != nullptr) {
                kro::os::CloseSection(m_phFileMappings[i]);
                m_phFileMappings[i] = nullptr;
            }
        }
        kro::DeleteArray(m_phFileMappings);
    }
    if (m_ppChunks != nullptr) {
        for (int32_t i = 0; i < m_nChunkCount; ++i) {
            if (m_ppChunks[i] != nullptr) {
                kro::os::ReleasePages(m_ppChunks[i], ChunkSize(i));
                m_ppChunks[i] = nullptr;
            }
        }
        kro::DeleteArray(m_ppChunks);
    }
    kro::DeleteArray(m_pChunkRects);
}
