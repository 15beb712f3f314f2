// Swapping of file-mapped contiguous storage: the section keeps the pixels
// while its view is unmapped; swapping in maps it again, wherever the new
// view lands, and rebuilds the row table. No pixel is copied.
//
// When a swap-out runs is decided here alone: at once when nobody holds the
// storage; at the holder's last Unlock when the thread asking holds the
// buffer locked; at the last hand-out's end when a frame buffer has it
// handed out. A swap-out made later runs only if it is still wanted then
// (SwapNeed); otherwise it is dropped, and the next Release to one
// reference asks again.
//
// m_pMapView and m_pData are read without the lock (AskSwapOut's first
// test, the messages of AddRef and Release) while SwapIn and UnmapNow write
// them under it: those reads and writes are relaxed atomic accesses.
#include <cstring>
#include <thread>

#include "diagnostics/log.h"
#include "image/frame_entry.h"
#include "image/image_buffer.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace kro {
namespace {

// Raises the swap-out left for the end of the holds to at least eNeed.
void Defer(int32_t* pPending, SwapNeed eNeed) {
    const auto need = static_cast<int32_t>(eNeed);
    int32_t now = AtomicLoad(pPending);
    while (now < need && !AtomicCompareExchange(pPending, &now, need)) {
    }
}

}  // namespace

bool TryEnterBriefly(KroCriticalSection* pLock) {
    constexpr int kTries = 16;
    for (int i = 0; i < kTries; ++i) {
        if (os::TryEnterLock(pLock)) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace kro

bool kro::ImageBuffer::StorageHeld() const {
    return m_nLockDepth > 0 || (kro::AtomicLoad(&m_nHandOuts) & ~kDoomed) != 0;
}

bool kro::ImageBuffer::AskSwapOut(SwapWait eWait, SwapNeed eNeed) {
    // Without the lock: a buffer without a view must not wait for a holder.
    if (kro::LoadRelaxed(&m_pMapView) == nullptr) return false;
    if (eWait == SwapWait::Wait) {
        kro::os::EnterLock(&m_cs);
    } else if (!kro::TryEnterBriefly(&m_cs)) {
        // Another thread holds it: its last Unlock makes the swap-out.
        kro::Defer(&m_nPendingSwap, eNeed);
        // It may have ended its hold before the mark was made.
        if (!kro::TryEnterBriefly(&m_cs)) return false;
    }
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    if (StorageHeld()) {
        kro::Defer(&m_nPendingSwap, eNeed);
        // A hand-out that ended before the mark left the swap-out to this call.
        if (StorageHeld()) return false;
    }
    return UnmapNow();
}

void kro::ImageBuffer::RunPendingSwapOut() {
    if (StorageHeld()) return;
    const int32_t need = kro::AtomicExchange(&m_nPendingSwap, 0);
    if (need == static_cast<int32_t>(SwapNeed::None)) return;
    // A Release's swap-out is stale once the buffer has another owner again.
    if (need == static_cast<int32_t>(SwapNeed::OneReference) && kro::AtomicLoad(&m_lRefCount) != 1) return;
    if (m_pMapView != nullptr) UnmapNow();
}

void kro::ImageBuffer::EndHandOut() {
    const int32_t left = kro::AtomicAdd(&m_nHandOuts, -1);
    if (left == kDoomed) {
        // The last reference went while this hand-out was open.
        kro::DeleteObject(this);
        return;
    }
    if (left != 0 || kro::AtomicLoad(&m_nPendingSwap) == 0) return;
    // Taken: the holder makes the swap-out at its last Unlock.
    if (!kro::TryEnterBriefly(&m_cs)) return;
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    RunPendingSwapOut();
}

// Called with m_cs held and nobody holding the storage.
bool kro::ImageBuffer::UnmapNow() {
    kro::AtomicStore(&m_nPendingSwap, 0);  // made now, whatever was pending
    // The view as it is now; one that another thread unmapped meanwhile is
    // null here and the flush refuses it.
    const kro::os::Mapping view{m_pMapView, ContiguousBytes()};
    if (!kro::os::FlushView(view) || !kro::os::UnmapView(view)) return false;
    kro::LogMessageA("[SwapOut][%x] %ls", kro::Low32(this), GetMappingName());
    kro::StoreRelaxed(&m_pMapView, nullptr);
    kro::StoreRelaxed(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    return true;
}

bool kro::entry::SwapOut(CZEMImageBuffer* pEntry) {
    return static_cast<ImageBuffer*>(pEntry)->AskSwapOut(SwapWait::NoWait, SwapNeed::Always);
}

bool kro::ImageBuffer::SwapIn() {
    kro::os::LockGuard hold(&m_cs);
    if (m_pMapView != nullptr) return true;
    if (m_hFileMapping == nullptr) return false;
    const uint64_t size = ContiguousBytes();
    const kro::os::Status storage = MapStorage(size, m_nHeight);
    if (m_pMapView == nullptr) {
        kro::LogMessageA("[%s] MapViewOfFile() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                         static_cast<int32_t>(storage.nError), kro::Low32(this));
        return false;
    }
    if (storage) {
        kro::LogMessageA("[SwapIn][%ls] %d x %d x %d, %x, (%x)", GetMappingName(), m_nWidth, m_nHeight,
                         m_nBpp, kro::Low32(this), kro::Low32(m_pData));
        FillRowTable();
        return true;
    }
    kro::os::UnmapView({m_pMapView, size});
    kro::StoreRelaxed(&m_pMapView, nullptr);
    kro::StoreRelaxed(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    kro::LogMessageA("[%s] VirtualAlloc() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                     static_cast<int32_t>(storage.nError), kro::Low32(this));
    return false;
}

// Called with m_cs held.
bool kro::ImageBuffer::ReleaseFileMapping() {
    if (m_pMapView != nullptr) {
        SwapOut();
        kro::StoreRelaxed(&m_pData, nullptr);  // it pointed into the view
        if (m_pMapView != nullptr) {
            kro::os::UnmapView({m_pMapView, ContiguousBytes()});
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
