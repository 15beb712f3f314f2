// Allocate: the chunked branch. The block store makes the chunks and writes
// the row table into m_ppLines.
#include "blocks/block_store.h"
#include "diagnostics/log.h"
#include "image/image_buffer.h"

bool kro::ImageBuffer::AllocateChunked(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    if (kro::blocks::AllocateChunks(m_BlockBuffer, nWidth, nHeight, nBpp, &m_ppLines)) {
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_nBpp = nBpp;
        m_nStorageKind = Chunked;
        kro::LogMessageA("[Allocate][chunk] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                         kro::Low32(this), kro::Low32(m_ppLines), nWidth, nHeight, nBpp);
        return true;
    }
    // The dimensions shown are the buffer's own, before they are cleared.
    kro::LogMessageA("[Allocate][chunk][Fail] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                     kro::Low32(this), kro::Low32(m_ppLines), m_nWidth, m_nHeight, m_nBpp);
    kro::blocks::FreeChunks(m_BlockBuffer);
    m_nWidth = m_nHeight = m_nBpp = 0;
    return false;
}
