// Allocate: the planar branch. One zero-filled heap block per plane.
#include "diagnostics/log.h"
#include "image/addresses.h"
#include "image/image_buffer.h"
#include "image/planes.h"
#include "platform/heap.h"

bool kro::ImageBuffer::AllocatePlanar(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    const int planes = kro::PlaneCount(nBpp);
    if (planes == 0) {
        kro::LogMessageA("[Allocate][Planar] unsupported BPP %d", nBpp);
        return false;
    }
    // Planar storage has no row table: one left by earlier storage would
    // point into memory that was just released.
    kro::DeleteArray(m_ppLines);
    const uint64_t planeBytes = kro::ImageBytes(nWidth, nHeight, kro::BytesPerSample(nBpp));
    // NewArray zero-fills: the array's entries start null and every plane
    // starts zero-filled. Planes that together could never be backed are
    // refused before any exists.
    const bool fits = kro::HeapFits(kro::ArrayBytes(planeBytes, static_cast<uint64_t>(planes)));
    m_ppPlanes = fits ? kro::NewArray<uint8_t*>(static_cast<uint64_t>(planes)) : nullptr;
    bool ok = m_ppPlanes != nullptr;
    for (int i = 0; ok && i < planes; ++i) {
        m_ppPlanes[i] = kro::NewArray<uint8_t>(planeBytes);
        ok = m_ppPlanes[i] != nullptr;
    }
    if (ok) {
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_nBpp = nBpp;
        m_nStorageKind = Planar;
        kro::LogMessageA("[Allocate][Planar] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                         kro::Low32(this), kro::Low32(m_ppPlanes), nWidth, nHeight, nBpp);
        return true;
    }
    // Freed by the requested layout: m_nBpp may still be an earlier request's.
    FreePlanes(planes);
    m_nWidth = m_nHeight = m_nBpp = 0;
    kro::LogMessageA("[Allocate][Planar][Fail] m_lRefCount=%03d, %x, (%x), (w,h,bpp)=(%d,%d,%d)", m_lRefCount,
                     kro::Low32(this), 0u, 0, 0, 0);
    return false;
}
