// The block store's operations on an image buffer's m_BlockBuffer: the
// library's own, beside the host's view of the layout (KroBlockBuffer.h).
// The store has no lock; its owner calls these only while holding the image
// buffer's lock.
#pragma once

#include <cstdint>

#include "KroBlockBuffer.h"

namespace kro {
namespace blocks {

// The chunks of an nWidth x nHeight x nBpp image in process memory, or in
// one named section each, and a new row table over them in *pppLines (the
// old one is freed first). False, nothing left behind, when the sizes have
// no layout or anything cannot be made.
bool AllocateChunks(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp, uint8_t*** pppLines);
bool AllocateMappedChunks(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp,
                          uint8_t*** pppLines);
// Chunk nIndex's section of nSize bytes named after pszBaseName, and its view.
bool CreateFileMappingViewBlock(KroBlockBuffer& s, const wchar_t* pszBaseName, uint32_t nSize,
                                int32_t nIndex);
void FreeChunks(KroBlockBuffer& s);
// Copies between the chunks and a flat run of the image's bytes.
bool ReadBytes(KroBlockBuffer& s, uint8_t* pDest, int32_t nOffset, uint64_t nLength);
bool WriteBytes(KroBlockBuffer& s, const uint8_t* pSrc, int32_t nOffset, uint64_t nLength);

// The layout, for the store's own files. ComputeLayout stores the layout
// quantities of a request; false when the sizes have no layout (a row
// longer than a chunk, or sizes the int32 fields cannot hold). PlaceChunk
// records chunk nIndex at pBase: its entry, its rectangle and its rows in
// the row table. ChunkSize: a full chunk's bytes, or the last chunk's.
bool ComputeLayout(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp);
void PlaceChunk(KroBlockBuffer& s, int32_t nIndex, uint8_t* pBase, uint8_t** ppLines);
uint32_t ChunkSize(const KroBlockBuffer& s, int32_t nIndex);
// Chunks in process memory share page reservations, the regions: chunk i
// lies in the region that starts with chunk i / ChunksPerRegion *
// ChunksPerRegion, ChunkStride bytes after the chunk before it. RegionBytes:
// the bytes reserved for the region whose first chunk is nFirst.
uint64_t ChunkStride(const KroBlockBuffer& s);
int32_t ChunksPerRegion(const KroBlockBuffer& s);
uint64_t RegionBytes(const KroBlockBuffer& s, int32_t nFirst);

}  // namespace blocks
}  // namespace kro
