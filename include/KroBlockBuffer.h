// SPDX-License-Identifier: MIT
// The block store embedded in every image buffer (m_BlockBuffer): a Chunked
// image held as chunks of whole rows of at most CHUNK_BYTE_BUDGET bytes, in
// process memory or one named paging-file section per chunk. Chunk i holds
// rows i * m_nRowsPerChunk onwards, the last chunk the rest; a row longer
// than CHUNK_BYTE_BUDGET has no layout, so such a Chunked request fails.
// Chunks never swap. It has no lock; its owner calls it only while holding
// the image buffer's lock.
//
// A host reads the layout members (under the image buffer's Lock); the
// operations on them are the library's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KroPlatformTypes.h"

#define CHUNK_BYTE_BUDGET 0x40000

// The place of one chunk in the image, each value kept to its low 16 bits.
struct KroChunkRect {
    int16_t x;
    int16_t y;
    int16_t width;
    int16_t rows;
};

class KroBlockBuffer {
public:
    // Made and ended with its image buffer, by the library.
    KroBlockBuffer();
    ~KroBlockBuffer();
    KroBlockBuffer(const KroBlockBuffer&) = delete;
    KroBlockBuffer& operator=(const KroBlockBuffer&) = delete;

    // The layout of the last request; the chunk tables hold m_nChunkCount
    // entries (m_phFileMappings and m_ppMapViews only for chunks in sections).
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nRowBytes;
    int32_t m_nChunkCount;
    int64_t m_llTotalBytes;
    int32_t m_nChunkBytes;
    int32_t m_nChunkPixels;
    int32_t m_nRowsPerChunk;
    int32_t m_nLastChunkBytes;
    int32_t m_nLastChunkPixels;
    int32_t m_nLastChunkRows;
    uint8_t** m_ppChunks;
    KroChunkRect* m_pChunkRects;
    KroHandle* m_phFileMappings;
    void** m_ppMapViews;
    wchar_t m_szChunkMappingName[260];
};

KRO_LAYOUT_CHECKS_BEGIN
static_assert(sizeof(KroChunkRect) == 8, "a chunk rectangle is four int16 values");
static_assert(offsetof(KroBlockBuffer, m_nWidth) == 0, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nHeight) == 4, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nBpp) == 8, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nRowBytes) == 12, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nChunkCount) == 16, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_llTotalBytes) == 24, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nChunkBytes) == 32, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nChunkPixels) == 36, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nRowsPerChunk) == 40, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nLastChunkBytes) == 44, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nLastChunkPixels) == 48, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_nLastChunkRows) == 52, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_ppChunks) == 56, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_pChunkRects) == 64, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_phFileMappings) == 72, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_ppMapViews) == 80, "KroBlockBuffer layout");
static_assert(offsetof(KroBlockBuffer, m_szChunkMappingName) == 88, "KroBlockBuffer layout");
#if defined(_WIN32)
static_assert(sizeof(KroBlockBuffer) == 608, "KroBlockBuffer layout (Windows: 2-byte wchar_t)");
#else
static_assert(sizeof(KroBlockBuffer) == 1128, "KroBlockBuffer layout (Linux: 4-byte wchar_t)");
#endif
KRO_LAYOUT_CHECKS_END
