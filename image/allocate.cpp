// Allocate: the common frame and the contiguous branch in process memory.
#include "diagnostics/log.h"
#include "platform/heap.h"
#include "platform/os.h"
#include "CZEMImageBuffer.h"
#include "image/addresses.h"
#include "image/planes.h"

void CZEMImageBuffer::ReleaseStorage() {
    if (m_pData != nullptr) {
        kro::os::ReleasePages(m_pData, kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp));
        m_pData = nullptr;
    }
    m_BlockBuffer.FreeChunks();
    FreePlanes();
}

void CZEMImageBuffer::FreePlanes() {
    if (m_ppPlanes == nullptr) return;
    const int planes = kro::PlaneCount(m_nBpp);
    for (int i = 0; i < planes; ++i) kro::DeleteArray(m_ppPlanes[i]);
    kro::DeleteArray(m_ppPlanes);
}

bool CZEMImageBuffer::Allocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind) {
    kro::os::EnterLock(&m_cs);
    ReleaseStorage();
    bool ok;
    switch (eKind) {
        case Contiguous: ok = AllocateContiguous(nWidth, nHeight, nBpp); break;
        case Chunked: ok = AllocateChunked(nWidth, nHeight, nBpp); break;
        case Planar: ok = AllocatePlanar(nWidth, nHeight, nBpp); break;
        default:
            // No storage of the requested size exists, and the callers read
            // true as "it does": refuse, as the file-mapping allocation does.
            ok = false;
            break;
    }
    kro::os::LeaveLock(&m_cs);
    return ok;
}

bool CZEMImageBuffer::AllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    const uint64_t size = kro::ImageBytes(nWidth, nHeight, nBpp);
    m_pData = static_cast<uint8_t*>(kro::os::ReservePages(size));
    m_nStorageKind = Contiguous;
    if (m_pData == nullptr) {
        kro::LogMessageA("[Allocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), 0u);
        m_nWidth = m_nHeight = m_nBpp = 0;
        return false;
    }
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nBpp = nBpp;
    kro::DeleteArray(m_ppLines);
    m_ppLines = kro::NewTable<uint8_t*>(static_cast<uint32_t>(nHeight));
    if (m_ppLines == nullptr) {
        kro::os::ReleasePages(m_pData, size);
        m_pData = nullptr;
        return false;
    }
    const uint64_t rowBytes = kro::RowOffset(1, nWidth, nBpp);
    for (uint32_t r = 0; r < static_cast<uint32_t>(nHeight); ++r) m_ppLines[r] = m_pData + r * rowBytes;
    kro::LogMessageA("[Allocate] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                     kro::Low32(this), kro::Low32(m_pData), nWidth, nHeight, nBpp);
    return true;
}
