// What a frame buffer asks of its entries while it holds its own lock: it
// never waits for an entry's lock, and storage it hands out stays mapped
// until the frame buffer's Unlock.
#include "image/frame_entry.h"
#include "image/image_buffer.h"
#include "platform/atomics.h"
#include "platform/os.h"

kro::entry::Taken kro::ImageBuffer::TakeForHandOut(void** ppStorage, bool* pbPinned) {
    *ppStorage = nullptr;
    *pbPinned = false;
    if (!kro::TryEnterBriefly(&m_cs)) return entry::Taken::Busy;
    kro::os::LockGuard hold(&m_cs, kro::os::AdoptLock{});
    if (NeedsSwapIn() && !SwapIn()) return entry::Taken::SwapInFailed;
    if (m_hFileMapping != nullptr) {
        BeginHold();
        *pbPinned = true;
    }
    *ppStorage = StoragePointer();
    return entry::Taken::Ready;
}

CZEMImageBuffer* kro::entry::FromInterface(IImageBuffer* pBuffer) {
    return ImageBuffer::FromInterface(pBuffer);
}

kro::entry::Taken kro::entry::MoveTo(CZEMImageBuffer* pLeft, CZEMImageBuffer* pDue, void** ppStorage,
                                     bool* pbPinned) {
    *ppStorage = nullptr;
    *pbPinned = false;
    auto* due = static_cast<ImageBuffer*>(pDue);
    // The due entry's lock first, so that a busy one leaves everything as it was.
    if (due != nullptr && !kro::TryEnterBriefly(&due->m_cs)) return Taken::Busy;
    if (pLeft != nullptr) SwapOut(pLeft);
    if (due == nullptr) return Taken::Ready;
    kro::os::LockGuard hold(&due->m_cs, kro::os::AdoptLock{});
    return due->TakeForHandOut(ppStorage, pbPinned);
}

void kro::entry::EndHandOut(CZEMImageBuffer* pEntry) { static_cast<ImageBuffer*>(pEntry)->EndHandOut(); }

int32_t kro::entry::Release(CZEMImageBuffer* pEntry) {
    return static_cast<ImageBuffer*>(pEntry)->Release(SwapWait::NoWait);
}
