// Allocate: the common frame and the contiguous branch in process memory.
#include "diagnostics/log.h"
#include "image/addresses.h"
#include "image/image_buffer.h"
#include "platform/os.h"

bool kro::ImageBuffer::Allocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind) {
    kro::os::LockGuard hold(&m_cs);
    ReleaseStorage();
    switch (eKind) {
        case Contiguous: return AllocateContiguous(nWidth, nHeight, nBpp);
        case Chunked: return AllocateChunked(nWidth, nHeight, nBpp);
        case Planar: return AllocatePlanar(nWidth, nHeight, nBpp);
        default:
            // No storage of the requested size exists, and the callers read
            // true as "it does": refuse, as the file-mapping allocation does.
            return false;
    }
}

bool kro::ImageBuffer::AllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    const uint64_t size = kro::ImageBytes(nWidth, nHeight, nBpp);
    // Refused as pages the system will not reserve: the row table's commit
    // counts too, and nothing is made that the pair could not keep.
    if (kro::StorageFits(size, kro::RowTableBytes(nHeight)))
        m_pData = static_cast<uint8_t*>(kro::os::ReservePages(size).value.pAddress);
    m_nStorageKind = Contiguous;
    if (m_pData == nullptr) {
        kro::LogMessageA("[Allocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp, kro::Low32(this),
                         0u);
        m_nWidth = m_nHeight = m_nBpp = 0;
        return false;
    }
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nBpp = nBpp;
    if (!NewRowTable(nHeight)) {
        ReleaseProcessPages();
        return false;
    }
    FillRowTable();
    kro::LogMessageA("[Allocate] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                     kro::Low32(this), kro::Low32(m_pData), nWidth, nHeight, nBpp);
    return true;
}
