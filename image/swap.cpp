// Swapping of file-mapped contiguous storage: the section keeps the pixels
// while its view is unmapped; swapping in maps it again, wherever the new
// view lands, and rebuilds the row table. No pixel is copied.
#include <cstring>

#include "../diagnostics/log.h"
#include "../platform/heap.h"
#include "../platform/os.h"
#include "CZEMImageBuffer.h"
#include "addresses.h"
#include "map_view.h"
#include "swap_deferral.h"

bool CZEMImageBuffer::SwapOut() {
    // Without the lock: a buffer without a view must not wait for a holder.
    if (kro::LoadMapView(&m_pMapView) == nullptr) return false;
    // Storage handed out stays mapped until its Unlock: such a swap-out is
    // left pending for it.
    if (!kro::swap::EnterForSwapOut(this)) return false;
    // The view as it is now; one that another thread unmapped meanwhile is
    // null here and the flush refuses it.
    void* view = m_pMapView;
    const uint64_t size = kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp);
    bool ok = false;
    if (kro::os::FlushView(view, size) && kro::os::UnmapView(view, size)) {
        kro::LogMessageA("[SwapOut][%x] %ls", kro::Low32(this), GetMappingName());
        kro::StoreMapView(&m_pMapView, nullptr);
        kro::StoreData(&m_pData, nullptr);
        kro::DeleteArray(m_ppLines);
        ok = true;
    }
    kro::os::LeaveLock(&m_cs);
    return ok;
}

bool CZEMImageBuffer::SwapIn() {
    kro::os::EnterLock(&m_cs);
    if (m_pMapView != nullptr) {
        kro::os::LeaveLock(&m_cs);
        return true;
    }
    if (m_hFileMapping == nullptr) {
        kro::os::LeaveLock(&m_cs);
        return false;
    }
    const uint64_t size = kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp);
    void* view = kro::os::MapView(m_hFileMapping, size);
    kro::StoreMapView(&m_pMapView, view);
    if (view == nullptr) {
        kro::LogMessageA("[%s] MapViewOfFile() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                         static_cast<int32_t>(kro::os::LastError()), kro::Low32(this));
        kro::os::LeaveLock(&m_cs);
        return false;
    }
    // The section's pages are committed already; this keeps their contents.
    kro::StoreData(&m_pData, static_cast<uint8_t*>(kro::os::CommitView(view, size)));
    kro::DeleteArray(m_ppLines);
    m_ppLines = kro::NewTable<uint8_t*>(static_cast<uint32_t>(m_nHeight));
    if (m_pData != nullptr && m_ppLines != nullptr) {
        kro::LogMessageA("[SwapIn][%ls] %d x %d x %d, %x, (%x)", GetMappingName(), m_nWidth,
                         m_nHeight, m_nBpp, kro::Low32(this), kro::Low32(m_pData));
        const uint64_t rowBytes = kro::RowOffset(1, m_nWidth, m_nBpp);
        for (uint32_t r = 0; r < static_cast<uint32_t>(m_nHeight); ++r)
            m_ppLines[r] = m_pData + r * rowBytes;
        kro::os::LeaveLock(&m_cs);
        return true;
    }
    // The commit's or the allocation's code, before the unmap can touch it.
    const uint32_t error = kro::os::LastError();
    kro::os::UnmapView(view, size);
    kro::StoreMapView(&m_pMapView, nullptr);
    kro::StoreData(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    kro::LogMessageA("[%s] VirtualAlloc() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                     static_cast<int32_t>(error), kro::Low32(this));
    kro::os::LeaveLock(&m_cs);
    return false;
}

// Called with m_cs held.
bool CZEMImageBuffer::ReleaseFileMapping() {
    if (m_pMapView != nullptr) {
        SwapOut();
        kro::StoreData(&m_pData, nullptr);  // it pointed into the view
        if (m_pMapView != nullptr) {
            kro::os::UnmapView(m_pMapView, kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp));
            kro::StoreMapView(&m_pMapView, nullptr);
        }
    }
    if (m_hFileMapping != nullptr) {
        kro::os::CloseSection(m_hFileMapping);
        m_hFileMapping = nullptr;
    }
    std::memset(m_szMappingName, 0, sizeof(m_szMappingName));
    return true;
}
