// Writing an image as an uncompressed bitmap file: the layout of the file,
// its headers and a staging writer for the pixel rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KroPlatformTypes.h"

namespace kro {

struct BmpLayout {
    int32_t nWidth;
    int32_t nHeight;
    uint32_t nBytesPerPixel;
    uint16_t nBitsPerPixel;  // bytes per pixel x 8, kept to 16 bits
    uint64_t nRowBytes;      // bytes of one row in the storage
    uint32_t nStride;        // bytes of one row in the file, a multiple of 4
    uint32_t nImageSize;
    uint32_t nHeaderSize;  // both headers and, for 8 bits per pixel, the palette
};

// False when the image cannot be described by the headers' fields: a
// negative width or height, or an image or file size beyond 32 bits.
bool ComputeBmpLayout(int32_t nWidth, int32_t nHeight, int32_t nBpp, BmpLayout* pLayout);

// The file header, the information header (top row first) and, for 8 bits
// per pixel, the grey palette. False when a write failed.
bool WriteBmpHeaders(KroHandle hFile, const BmpLayout& layout);

// Collects small pieces into large writes; long runs go to the file as they
// are. After the first failed write nothing more is written, and Flush
// answers false: the file is then incomplete.
class FileStager {
public:
    // nTotal: the bytes that will pass through, to size the staging buffer.
    FileStager(KroHandle hFile, uint64_t nTotal);
    ~FileStager();
    FileStager(const FileStager&) = delete;
    FileStager& operator=(const FileStager&) = delete;

    void Put(const uint8_t* pData, uint64_t nSize);
    void PutZeros(uint32_t nSize);
    // Room for nSize bytes (at most kMinCapacity), counted as written.
    uint8_t* Take(uint32_t nSize);
    // Writes what is staged; false once any write has failed.
    bool Flush();

    static constexpr size_t kMinCapacity = 4096;

private:
    void WriteDirect(const uint8_t* pData, uint64_t nSize);

    KroHandle m_hFile;
    uint8_t* m_pHeap;
    uint8_t* m_pBuffer;
    size_t m_nCapacity;
    size_t m_nUsed;
    bool m_bFailed;
    uint8_t m_inline[kMinCapacity];
};

}  // namespace kro
