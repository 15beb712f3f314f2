// Whether a chunk request could be backed at all, checked once its layout is
// known and before anything is made.
#pragma once

#include <cstdint>

#include "KroBlockBuffer.h"
#include "platform/heap.h"

namespace kro {

// The laid-out chunks, the row table and the chunk tables (the chunk array
// and the rectangles, plus nExtraTables of one pointer per chunk) together:
// every chunk alone is small, so only their sum can show that the system
// could never back the image.
inline bool ChunkRequestFits(const KroBlockBuffer& store, int nExtraTables) {
    const uint64_t chunks = static_cast<uint32_t>(store.m_nChunkCount);
    const uint64_t rows = static_cast<uint32_t>(store.m_nHeight);
    const uint64_t tables =
        rows * sizeof(uint8_t*) +
        chunks * (sizeof(uint8_t*) + sizeof(KroChunkRect) + static_cast<uint64_t>(nExtraTables) * sizeof(void*));
    return HeapFits(static_cast<uint64_t>(store.m_llTotalBytes) + tables);
}

}  // namespace kro
