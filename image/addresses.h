// Byte sizes and offsets of image storage, shared by the image buffer's
// files.
#pragma once

#include <cstdint>

namespace kro {

// Width x height x bytes per pixel, taken as unsigned 32-bit values and
// multiplied in 64 bits. The full product can exceed 64 bits only when all
// three are near 2^32; that saturates so that no reservation can succeed.
inline uint64_t ImageBytes(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    const uint64_t wh = static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) *
                        static_cast<uint32_t>(nHeight);
    const uint64_t b = static_cast<uint32_t>(nBpp);
    if (b != 0 && wh > UINT64_MAX / b) return UINT64_MAX;
    return wh * b;
}

// Byte offset of row r: r x width x bytes per pixel at full 64-bit width.
inline uint64_t RowOffset(uint64_t nRow, int32_t nWidth, int32_t nBpp) {
    return nRow * (static_cast<uint64_t>(static_cast<uint32_t>(nWidth)) *
                   static_cast<uint32_t>(nBpp));
}

}  // namespace kro
