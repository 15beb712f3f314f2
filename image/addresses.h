// Byte sizes and offsets of image storage, shared by the image buffer's
// files.
#pragma once

#include <cstdint>

#include "platform/heap.h"

namespace kro {

// Width x height x bytes per pixel, taken as unsigned 32-bit values and
// multiplied in 64 bits. The full product can exceed 64 bits only when all
// three are near 2^32; that saturates so that no reservation can succeed.
// A negative size is a host's mistake, not a size of 2^32 - n: it saturates
// too, so every kind fails as it does for a request no system could back.
inline uint64_t ImageBytes(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    if (nWidth < 0 || nHeight < 0 || nBpp < 0) return UINT64_MAX;
    const uint64_t wh = static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) * static_cast<uint32_t>(nHeight);
    const uint64_t b = static_cast<uint32_t>(nBpp);
    if (b != 0 && wh > UINT64_MAX / b) return UINT64_MAX;
    return wh * b;
}

// Byte offset of row r: r x width x bytes per pixel at full 64-bit width.
inline uint64_t RowOffset(uint64_t nRow, int32_t nWidth, int32_t nBpp) {
    return nRow * (static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) * static_cast<uint32_t>(nBpp));
}

// The row table of nHeight rows, one pointer each.
inline uint64_t RowTableBytes(int32_t nHeight) {
    return static_cast<uint64_t>(static_cast<uint32_t>(nHeight)) * sizeof(uint8_t*);
}

// Whether the pixels and the row table of one request could be backed
// together: each may fit alone where both cannot, and the pages are
// committed before the table is made.
inline bool StorageFits(uint64_t nPixelBytes, uint64_t nTableBytes) {
    return HeapFits(nPixelBytes > UINT64_MAX - nTableBytes ? UINT64_MAX : nPixelBytes + nTableBytes);
}

}  // namespace kro
