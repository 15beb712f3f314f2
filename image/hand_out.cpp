// What a frame buffer asks of its entries while it holds its own lock: it
// never waits for an entry's lock, and storage it hands out stays mapped
// until the frame buffer's Unlock.
#include "CZEMImageBuffer.h"
#include "image/swap_deferral.h"
#include "platform/os.h"

CZEMImageBuffer::HandOutResult CZEMImageBuffer::TakeForHandOut(void** ppStorage, bool* pbPinned) {
    *ppStorage = nullptr;
    *pbPinned = false;
    if (!kro::swap::TryEnterBriefly(&m_cs)) return HandOutResult::Busy;
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    if (NeedsSwapIn() && !SwapIn()) return HandOutResult::SwapInFailed;
    if (m_hFileMapping != nullptr) {
        if (!kro::swap::Pin(this)) return HandOutResult::Busy;  // no room to keep it mapped
        *pbPinned = true;
    }
    *ppStorage = GetStorage();
    return HandOutResult::Ready;
}

void CZEMImageBuffer::EndHandOut() {
    if (kro::swap::UnpinTakePending(this)) SwapOutWithoutWaiting();
}

bool CZEMImageBuffer::SwapOutWithoutWaiting() {
    kro::swap::NoWait noWait;
    return SwapOut();
}

int32_t CZEMImageBuffer::ReleaseWithoutWaiting() {
    kro::swap::NoWait noWait;
    return Release();
}
