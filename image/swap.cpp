// Swapping of file-mapped contiguous storage: the section keeps the pixels
// while its view is unmapped; swapping in maps it again, wherever the new
// view lands, and rebuilds the row table. No pixel is copied.
//
// When a swap-out runs is decided here alone: at once when nobody holds the
// storage; otherwise when the last hold ends (the thread asking holds the
// buffer locked, a frame buffer has it handed out, the library is reading
// it, or a frame buffer could not take the lock from another holder). A
// swap-out made later runs only if it is still wanted then (SwapNeed), and
// never once the storage was handed out again after it was asked: the
// pointer handed out then must stay valid. A dropped one is asked again by
// the next Release to one reference or the next move off the entry.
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

bool kro::ImageBuffer::StorageHeld(int32_t nOwnHolds) const {
    return m_nLockDepth > 0 || (kro::AtomicLoad(&m_nHolds) & ~kDoomed) > nOwnHolds;
}

void kro::ImageBuffer::DropStaleSwapOut() {
    // Only a store when one is pending: Lock comes here every time.
    if (kro::LoadRelaxed(&m_nPendingSwap) != 0) kro::AtomicStore(&m_nPendingSwap, 0);
}

void kro::ImageBuffer::BeginHold() {
    // Raised under the lock, so a swap-out that finds none open may run.
    kro::AtomicIncrement(&m_nHolds);
    DropStaleSwapOut();
}

void kro::ImageBuffer::EndHold(HeldLock eHeld) {
    const int32_t left = kro::AtomicAdd(&m_nHolds, -1);
    if (left == kDoomed) {
        // The last reference went while this hold was open.
        if (eHeld == HeldLock::Yes) kro::os::LeaveLock(&m_cs);
        kro::DeleteObject(this);
        return;
    }
    if (left == 0 && kro::AtomicLoad(&m_nPendingSwap) != 0) {
        if (eHeld == HeldLock::Yes) {
            RunPendingSwapOut();
        } else if (kro::TryEnterBriefly(&m_cs)) {
            // Taken otherwise: that holder makes the swap-out when it is done.
            kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
            RunPendingSwapOut();
        }
    }
    if (eHeld == HeldLock::Yes) kro::os::LeaveLock(&m_cs);
}

void* kro::ImageBuffer::HoldForRead(bool bSwapIn) {
    kro::os::LockGuard hold(&m_cs);
    if (bSwapIn && NeedsSwapIn() && !SwapIn()) return nullptr;
    void* storage = bSwapIn ? StoragePointer() : m_pData;
    if (storage != nullptr) BeginHold();
    return storage;
}

bool kro::ImageBuffer::AskSwapOut(SwapWait eWait, SwapNeed eNeed, int32_t nOwnHolds) {
    // Without the lock: a buffer without a view must not wait for a holder.
    if (kro::LoadRelaxed(&m_pMapView) == nullptr) return false;
    if (eWait == SwapWait::Wait) {
        kro::os::EnterLock(&m_cs);
    } else if (!kro::TryEnterBriefly(&m_cs)) {
        // Another thread holds it: it makes the swap-out when it is done,
        // or hands the storage out again, which drops it.
        kro::Defer(&m_nPendingSwap, eNeed);
        // It may have ended its hold before the mark was made.
        if (!kro::TryEnterBriefly(&m_cs)) return false;
    }
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    if (StorageHeld(nOwnHolds)) {
        kro::Defer(&m_nPendingSwap, eNeed);
        // A hand-out that ended before the mark left the swap-out to this call.
        if (StorageHeld(nOwnHolds)) return false;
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
    const StorageStatus storage = MapStorage(size, m_nHeight);
    if (storage.failed == StorageStep::Map) {
        kro::LogMessageA("[%s] MapViewOfFile() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                         static_cast<int32_t>(storage.status.nError), kro::Low32(this));
        return false;
    }
    if (storage) {
        kro::LogMessageA("[SwapIn][%ls] %d x %d x %d, %x, (%x)", GetMappingName(), m_nWidth, m_nHeight,
                         m_nBpp, kro::Low32(this), kro::Low32(m_pData));
        FillRowTable();
        return true;
    }
    // The swap-in failed already; a view that would not unmap changes nothing
    // the host could do about it, and the section keeps the pixels.
    static_cast<void>(kro::os::UnmapView({m_pMapView, size}));
    kro::StoreRelaxed(&m_pMapView, nullptr);
    kro::StoreRelaxed(&m_pData, nullptr);
    kro::DeleteArray(m_ppLines);
    kro::LogMessageA("[%s] VirtualAlloc() Fail, GetLastError:%d, %0x", "CZEMImageBuffer::SwapIn",
                     static_cast<int32_t>(storage.status.nError), kro::Low32(this));
    return false;
}

// Called with m_cs held.
bool kro::ImageBuffer::ReleaseFileMapping() {
    if (m_pMapView != nullptr) {
        SwapOut();
        kro::StoreRelaxed(&m_pData, nullptr);  // it pointed into the view
        if (m_pMapView != nullptr) {
            // The buffer is going: a view that would not unmap is left to the
            // process's end, as nothing else can be done with it.
            static_cast<void>(kro::os::UnmapView({m_pMapView, ContiguousBytes()}));
            kro::StoreRelaxed(&m_pMapView, nullptr);
        }
    }
    if (m_hFileMapping != nullptr) {
        // A close that fails cannot be tried again: the handle is forgotten.
        static_cast<void>(kro::os::CloseSection(m_hFileMapping));
        m_hFileMapping = nullptr;
    }
    std::memset(m_szMappingName, 0, sizeof(m_szMappingName));
    return true;
}
