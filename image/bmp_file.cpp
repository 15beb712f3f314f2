/*
 * Works out the layout of an uncompressed bitmap, writes its headers and gathers the pixel rows
 * into large writes. The layout comes first, and its success is what lets the header code store
 * sizes in 32-bit fields unchecked. Headers go straight to the handle, so they must be written
 * before a stager on that handle sends anything. The stager's calls share one buffer and one fill
 * count, and a failed write is remembered until Flush reports it.
 */
#include "image/bmp_file.h"

#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "platform/os.h"

namespace kro {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kPaletteBytes = 1024;
constexpr size_t kStagingBytes = 1024 * 1024;
// Keeps each piece within the 32-bit size passed to os::WriteFile.
constexpr uint64_t kLargestWrite = 1u << 30;

// Stores the low byte first whatever the machine's own order: 0x4D42 becomes 0x42, 0x4D, the
// letters "BM".
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool ComputeBmpLayout(int32_t nWidth, int32_t nHeight, int32_t nBpp, BmpLayout* pLayout) {
    if (nWidth < 0 || nHeight < 0) return false;
    // Filled locally, so the caller's layout is left untouched when a check fails.
    BmpLayout layout;
    layout.nWidth = nWidth;
    layout.nHeight = nHeight;
    layout.nBytesPerPixel = static_cast<uint32_t>(nBpp);
    layout.nBitsPerPixel = static_cast<uint16_t>(layout.nBytesPerPixel * 8u);
    layout.nRowBytes = static_cast<uint64_t>(nWidth) * layout.nBytesPerPixel;
    layout.nHeaderSize =
        kFileHeaderBytes + kInfoHeaderBytes + (layout.nBitsPerPixel == 8 ? kPaletteBytes : 0);
    // Rounds up to a multiple of 4: 10 pixels of 3 bytes are 30 bytes, and 33 with the low two
    // bits cleared is 32.
    const uint64_t stride = (layout.nRowBytes + 3) & ~uint64_t{3};
    if (stride > UINT32_MAX) return false;
    const uint64_t imageSize = stride * static_cast<uint64_t>(nHeight);
    // The stride check above keeps this product within 64 bits. Subtracting the headers from the
    // limit leaves room for them, so the file size written later cannot wrap.
    if (imageSize > UINT32_MAX - layout.nHeaderSize) return false;
    layout.nStride = static_cast<uint32_t>(stride);
    layout.nImageSize = static_cast<uint32_t>(imageSize);
    *pLayout = layout;
    return true;
}

bool WriteBmpHeaders(KroHandle hFile, const BmpLayout& layout) {
    uint8_t file[kFileHeaderBytes] = {};
    Put16(file + 0, 0x4D42);
    Put32(file + 2, layout.nHeaderSize + layout.nImageSize);
    Put32(file + 10, layout.nHeaderSize);
    if (!os::WriteFile(hFile, file, sizeof(file))) return false;

    // Fields not set below stay zero, among them the compression field, where zero means
    // uncompressed.
    uint8_t info[kInfoHeaderBytes] = {};
    Put32(info + 0, kInfoHeaderBytes);
    Put32(info + 4, static_cast<uint32_t>(layout.nWidth));
    Put32(info + 8, static_cast<uint32_t>(-layout.nHeight));  // negative: top row first
    Put16(info + 12, 1);
    Put16(info + 14, layout.nBitsPerPixel);
    Put32(info + 20, layout.nImageSize);
    if (!os::WriteFile(hFile, info, sizeof(info))) return false;

    if (layout.nBitsPerPixel != 8) return true;
    uint8_t palette[kPaletteBytes];
    // One entry per pixel value, so a stored byte shows as that grey: entry 128 is 128, 128, 128,
    // 0.
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t grey = static_cast<uint8_t>(i);
        palette[4 * i + 0] = grey;
        palette[4 * i + 1] = grey;
        palette[4 * i + 2] = grey;
        palette[4 * i + 3] = 0;
    }
    return static_cast<bool>(os::WriteFile(hFile, palette, sizeof(palette)));
}

FileStager::FileStager(KroHandle hFile, uint64_t nTotal)
    : m_hFile(hFile),
      m_pHeap(nullptr),
      m_pBuffer(m_inline),
      m_nCapacity(sizeof(m_inline)),
      m_nUsed(0),
      m_bFailed(false) {
    // The total only picks the buffer size. Small dumps stay in the inline array; a heap buffer is
    // larger than it, so the capacity is never below kMinCapacity, which Take relies on.
    if (nTotal <= sizeof(m_inline)) return;
    // Without the large buffer the dump is the same, in smaller writes.
    const size_t capacity = static_cast<size_t>(std::min<uint64_t>(nTotal, kStagingBytes));
    m_pHeap = NewTable<uint8_t>(capacity);
    if (m_pHeap == nullptr) return;
    m_pBuffer = m_pHeap;
    m_nCapacity = capacity;
}

// Writes what is left, so the handle must still be open. The result is dropped here; a caller that
// needs it calls Flush first.
FileStager::~FileStager() {
    Flush();
    DeleteArray(m_pHeap);
}

void FileStager::WriteDirect(const uint8_t* pData, uint64_t nSize) {
    while (nSize > 0 && !m_bFailed) {
        const uint64_t piece = std::min(nSize, kLargestWrite);
        m_bFailed = !os::WriteFile(m_hFile, pData, static_cast<uint32_t>(piece));
        pData += piece;
        nSize -= piece;
    }
}

// The count is reset even after a failure: a buffer left full would give PutZeros pieces of 0
// bytes and an endless loop.
bool FileStager::Flush() {
    if (m_nUsed != 0) WriteDirect(m_pBuffer, m_nUsed);
    m_nUsed = 0;
    return !m_bFailed;
}

void FileStager::Put(const uint8_t* pData, uint64_t nSize) {
    while (nSize > 0) {
        // Bypasses the buffer only when nothing is staged, which keeps the bytes in order. With 96
        // of 4096 bytes staged, a run of 10000 first fills and flushes 4000, then writes 6000
        // directly.
        if (m_nUsed == 0 && nSize >= m_nCapacity) {
            WriteDirect(pData, nSize);
            return;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(nSize, m_nCapacity - m_nUsed));
        std::memcpy(m_pBuffer + m_nUsed, pData, piece);
        m_nUsed += piece;
        pData += piece;
        nSize -= piece;
        if (m_nUsed == m_nCapacity) Flush();
    }
}

void FileStager::PutZeros(uint32_t nSize) {
    while (nSize > 0) {
        // Checked before use because Take can leave the buffer exactly full.
        if (m_nUsed == m_nCapacity) Flush();
        const size_t piece = std::min<size_t>(nSize, m_nCapacity - m_nUsed);
        std::memset(m_pBuffer + m_nUsed, 0, piece);
        m_nUsed += piece;
        nSize -= static_cast<uint32_t>(piece);
    }
}

// The bytes count as staged before the caller has filled them, so they must be filled before the
// next call on the stager, which may write them out or reuse the space.
uint8_t* FileStager::Take(uint32_t nSize) {
    if (m_nCapacity - m_nUsed < nSize) Flush();
    uint8_t* room = m_pBuffer + m_nUsed;
    m_nUsed += nSize;
    return room;
}

}  // namespace kro
