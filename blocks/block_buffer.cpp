// The block store: construction, destruction and release of its chunks.
#include <cstring>

#include "../diagnostics/log.h"
#include "KroBlockBuffer.h"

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

// Until chunks land the store never holds any.
void KroBlockBuffer::FreeChunks() {}
bool KroBlockBuffer::AllocateChunks(int32_t, int32_t, int32_t, uint8_t*** pppLines) {
    *pppLines = nullptr;
    return false;
}
bool KroBlockBuffer::AllocateMappedChunks(int32_t, int32_t, int32_t, uint8_t*** pppLines) {
    *pppLines = nullptr;
    return false;
}
bool KroBlockBuffer::CreateFileMappingViewBlock(const wchar_t*, uint32_t, int32_t) { return false; }
bool KroBlockBuffer::ReadBytes(uint8_t*, int32_t, uint64_t) { return false; }
bool KroBlockBuffer::WriteBytes(const uint8_t*, int32_t, uint64_t) { return false; }
