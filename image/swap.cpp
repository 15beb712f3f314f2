// Swapping of file-mapped contiguous storage: the section keeps the pixels
// while its view is unmapped; swapping in maps it again, wherever the new
// view lands, and rebuilds the row table. No pixel is copied.
//
// m_pMapView and m_pData are read without the lock (SwapOut's first test,
// the messages of AddRef and Release) while SwapIn and SwapOut write them
// under it: those reads and writes are relaxed atomic accesses.
#include <cstring>

#include "CZEMImageBuffer.h"
#include "diagnostics/log.h"
#include "image/swap_deferral.h"
#include "platform/atomics.h"
#include "platform/heap.h"
#include "platform/os.h"

bool CZEMImageBuffer::SwapOut() {
    // Without the lock: a buffer without a view must not wait for a holder.
    if (kro::LoadRelaxed(&m_pMapView) == nullptr) return false;
    // Storage handed out stays mapped until its Unlock: such a swap-out is
    // left pending for it.
    if (!kro::swap::EnterForSwapOut(this)) return false;
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    // The view as it is now; one that another thread unmapped meanwhile is
    // null here and the flush refuses it.
    void* view = m_pMapView;
    const uint64_t size = ContiguousBytes();
    if (!kro::os::FlushView(view, size) || !kro::os::UnmapView(view, size)) return false;
    kro::LogMessageA("[SwapOut][%x] %ls", kro::Low32(this), GetMappingName());
    kro::StoreRelaxed(&m_pMapView, nullptr);
    kro::StoreRelaxed(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    return true;
}

bool CZEMImageBuffer::SwapIn() {
    kro::os::LockGuard hold(&m_cs);
    if (m_pMapView != nullptr) return true;
    if (m_hFileMapping == nullptr) return false;
    const uint64_t size = ContiguousBytes();
    if (!MapStorage(size, m_nHeight)) {
        kro::LogMessageA("[%s] MapViewOfFile() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                         static_cast<int32_t>(kro::os::LastError()), kro::Low32(this));
        return false;
    }
    if (m_pData != nullptr && m_ppLines != nullptr) {
        kro::LogMessageA("[SwapIn][%ls] %d x %d x %d, %x, (%x)", GetMappingName(), m_nWidth,
                         m_nHeight, m_nBpp, kro::Low32(this), kro::Low32(m_pData));
        FillRowTable();
        return true;
    }
    // The commit's or the allocation's code, before the unmap can touch it.
    const uint32_t error = kro::os::LastError();
    kro::os::UnmapView(m_pMapView, size);
    kro::StoreRelaxed(&m_pMapView, nullptr);
    kro::StoreRelaxed(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    kro::LogMessageA("[%s] VirtualAlloc() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                     static_cast<int32_t>(error), kro::Low32(this));
    return false;
}

// Called with m_cs held.
bool CZEMImageBuffer::ReleaseFileMapping() {
    if (m_pMapView != nullptr) {
        SwapOut();
        kro::StoreRelaxed(&m_pData, nullptr);  // it pointed into the view
        if (m_pMapView != nullptr) {
            kro::os::UnmapView(m_pMapView, ContiguousBytes());
            kro::StoreRelaxed(&m_pMapView, nullptr);
        }
    }
    if (m_hFileMapping != nullptr) {
        kro::os::CloseSection(m_hFileMapping);
        m_hFileMapping = nullptr;
    }
    std::memset(m_szMappingName, 0, sizeof(m_szMappingName));
    return true;
}
