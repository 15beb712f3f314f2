// Whether a chunk request could be backed at all, checked once its layout is
// known and before anything is made.
#pragma once

#include <cstdint>

#include "KroBlockBuffer.h"
#include "platform/heap.h"

namespace kro {

// The row table and the chunk tables (the chunk array and the rectangles,
// plus nExtraTables of one pointer per chunk).
inline uint64_t ChunkTableBytes(const KroBlockBuffer& store, int nExtraTables) {
    const uint64_t chunks = static_cast<uint32_t>(store.m_nChunkCount);
    const uint64_t rows = static_cast<uint32_t>(store.m_nHeight);
    return rows * sizeof(uint8_t*) + chunks * (sizeof(uint8_t*) + sizeof(KroChunkRect) +
                                               static_cast<uint64_t>(nExtraTables) * sizeof(void*));
}

// What the tables alone need decides whether they could be made; with the
// laid-out chunks, whether the image could: every chunk alone is small, so
// only their sum shows that the system could never back it.
enum class ChunkRequest {
    Fits,
    TablesRefused,  // fails as the tables' allocation would
    ChunksRefused,  // fails as the first chunk would
};

inline ChunkRequest CheckChunkRequest(const KroBlockBuffer& store, int nExtraTables) {
    const uint64_t tables = ChunkTableBytes(store, nExtraTables);
    if (!HeapFits(tables)) return ChunkRequest::TablesRefused;
    if (!HeapFits(static_cast<uint64_t>(store.m_llTotalBytes) + tables)) return ChunkRequest::ChunksRefused;
    return ChunkRequest::Fits;
}

}  // namespace kro
