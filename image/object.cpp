// The image buffer object: construction, destruction, reference counting,
// locking and the accessors.
#include <cstring>

#include "diagnostics/log.h"
#include "diagnostics/tags.h"
#include "image/image_buffer.h"
#include "image/own_buffer.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
#include "platform/heap.h"
#include "platform/os.h"

CZEMImageBuffer::CZEMImageBuffer()
    : m_lRefCount(1),
      m_nWidth(0),
      m_nHeight(0),
      m_nBpp(0),
      m_nStorageKind(Contiguous),
      m_pData(nullptr),
      m_ppLines(nullptr),
      m_ppPlanes(nullptr),
      m_BlockBuffer(),
      m_hFileMapping(nullptr),
      m_pMapView(nullptr),
      m_pDecodeInfo(nullptr),
      m_pRawDecodeParams(nullptr) {
    // m_cs is first in the declaration but its initialisation needs no order.
    kro::os::InitLock(&m_cs);
    std::memset(m_szMappingName, 0, sizeof(m_szMappingName));
}

// The library's class has released everything by now.
CZEMImageBuffer::~CZEMImageBuffer() { kro::os::DeleteLock(&m_cs); }

kro::ImageBuffer::ImageBuffer() {
    kro::NoteImageBufferVtable(this);
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    kro::LogMessageA("[  ctor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
    CreateDecodeRecords();
}

kro::ImageBuffer::~ImageBuffer() {
    kro::os::LockGuard hold(&m_cs);
    ReleaseFileMapping();
    ReleaseStorage();
    kro::DeleteArray(m_ppLines);
    DestroyRawDecodeParams();
    DestroyDecodeInfo();
    m_lRefCount = -1;
    kro::LogMessageA("[  dtor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
    // m_BlockBuffer's own destructor runs after the host class's and finds nothing.
}

#if !defined(_MSC_VER)
// Slot 8 as an MSVC host's delete calls it: object and flags, bit 0 frees.
void* kro::ImageBuffer::DeletingDestructor(unsigned int nFlags) {
    this->~ImageBuffer();
    if ((nFlags & kro::kFreeAfterDestruction) != 0) ::operator delete(this);
    return this;
}
#endif

int32_t kro::ImageBuffer::AddRef() {
    kro::LogMessageW(L"[ AddRef ] m_lRefCount=%03d, %0x, (%0x)", kro::LoadRelaxed(&m_lRefCount) + 1,
                     kro::Low32(this), kro::Low32(kro::LoadRelaxed(&m_pData)));
    return kro::AtomicIncrement(&m_lRefCount);
}

int32_t kro::ImageBuffer::Release() { return Release(SwapWait::Wait); }

int32_t kro::ImageBuffer::Release(SwapWait eWait) {
    // Once this reference is given up another owner's last Release may
    // destroy the buffer at any moment. So what a Release that does not end
    // the buffer needs of it (the swap-out when one reference will remain,
    // m_pData for its message) happens before the count moves, and the
    // decrement is a compare-and-exchange that starts over when another
    // owner moved the count meanwhile.
    int32_t count = kro::LoadRelaxed(&m_lRefCount);
    for (;;) {
        const int32_t n = count - 1;
        if (n == 0) {
            if (kro::AtomicCompareExchange(&m_lRefCount, &count, 0)) break;
            continue;
        }
        // A hold of its own across the count's move: a swap-out another
        // holder keeps back is made at the last hold's end, once one
        // reference is left, never dropped because the count had not moved
        // yet; and the buffer outlives the move should another owner end it.
        if (n == 1) {
            kro::AtomicIncrement(&m_nHolds);
            AskSwapOut(eWait, SwapNeed::OneReference, 1);
        }
        const unsigned data = kro::Low32(kro::LoadRelaxed(&m_pData));
        const bool moved = kro::AtomicCompareExchange(&m_lRefCount, &count, n);
        if (moved) kro::LogMessageW(L"[ Release] m_lRefCount=%03d, %0x, (%0x)", n, kro::Low32(this), data);
        if (n == 1) EndHold(HeldLock::No);
        if (moved) return n;
    }
    // The last reference: no other owner is left, but a holder's deferred
    // swap-out may still be storing m_pData.
    AskSwapOut(eWait, SwapNeed::Always);
    kro::LogMessageW(L"[ Release] m_lRefCount=%03d, %0x, (%0x), (w,h,bpp)=(%d,%d,%d) ", 0, kro::Low32(this),
                     kro::Low32(kro::LoadRelaxed(&m_pData)), m_nWidth, m_nHeight, m_nBpp);
    // A hold still open (a frame buffer's hand-out, a read of the
    // library's) ends the buffer when it ends.
    int32_t holds = kro::AtomicLoad(&m_nHolds);
    while (holds > 0)
        if (kro::AtomicCompareExchange(&m_nHolds, &holds, holds | kDoomed)) return 0;
    kro::DeleteObject(this);
    return 0;
}

bool kro::ImageBuffer::Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) {
    kro::os::EnterLock(&m_cs);
    if (NeedsSwapIn()) {
        if (!SwapIn()) {
            kro::os::LeaveLock(&m_cs);
            return false;
        }
        // The host reaches the pixels through the pointer: no fault per page.
        kro::os::PopulateView(m_hFileMapping, {m_pMapView, ContiguousBytes()});
    }
    // Only the out-parameters the host passed: a null one is skipped.
    switch (m_nStorageKind) {
        case Contiguous:
        case Chunked:
        case Planar:
            if (ppStorage != nullptr) *ppStorage = StoragePointer();
            break;
        default: break;  // an unknown kind leaves the pointer unwritten
    }
    if (pnWidth != nullptr) *pnWidth = m_nWidth;
    if (pnHeight != nullptr) *pnHeight = m_nHeight;
    // A hold counted apart: only the thread holding m_cs sees it.
    ++m_nLockDepth;
    DropStaleSwapOut();
    return true;
}

bool kro::ImageBuffer::Unlock() {
    // An Unlock without a Lock leaves the count alone.
    if (m_nLockDepth > 0 && --m_nLockDepth == 0 && kro::LoadRelaxed(&m_nPendingSwap) != 0)
        RunPendingSwapOut();
    kro::os::LeaveLock(&m_cs);
    return true;
}

int32_t kro::ImageBuffer::GetWidth() { return m_nWidth; }
int32_t kro::ImageBuffer::GetHeight() { return m_nHeight; }
int32_t kro::ImageBuffer::GetBytesPerPixel() { return m_nBpp; }
bool kro::ImageBuffer::QueryFlag() { return false; }

void* kro::ImageBuffer::StoragePointer() const {
    switch (m_nStorageKind) {
        case Contiguous: return m_pData;
        case Chunked: return m_ppLines;
        case Planar: return m_ppPlanes;
        default: return nullptr;
    }
}

void* kro::ImageBuffer::GetStorage() {
    kro::os::LockGuard hold(&m_cs);
    if (NeedsSwapIn() && !SwapIn()) return nullptr;
    DropStaleSwapOut();  // what the caller is given stays mapped
    return StoragePointer();
}

bool kro::ImageBuffer::NeedsSwapIn() const {
    return m_hFileMapping != nullptr && (m_pMapView == nullptr || m_pData == nullptr);
}

bool kro::ImageBuffer::GetDecodeInfoFlag() {
    return m_pDecodeInfo != nullptr ? m_pDecodeInfo->m_bDecodeFlag : true;
}

int32_t kro::ImageBuffer::GetDecodeInfoValue() {
    return m_pDecodeInfo != nullptr ? m_pDecodeInfo->m_nDecodeValue : 1;
}

wchar_t* kro::ImageBuffer::GetMappingName() {
    switch (m_nStorageKind) {
        case Contiguous: return m_szMappingName;
        case Chunked: return m_BlockBuffer.m_szChunkMappingName;
        default: return nullptr;
    }
}

int32_t kro::ImageBuffer::GetBlockCount() {
    switch (m_nStorageKind) {
        case Contiguous: return 1;
        case Chunked: return m_BlockBuffer.m_nChunkCount;
        default: return 0;
    }
}

int32_t kro::ImageBuffer::GetBlockSize() {
    switch (m_nStorageKind) {
        case Contiguous:
            // The low 32 bits of the product, as the host has always seen it.
            return static_cast<int32_t>(static_cast<uint32_t>(m_nWidth) * static_cast<uint32_t>(m_nHeight) *
                                        static_cast<uint32_t>(m_nBpp));
        case Chunked: return m_BlockBuffer.m_nChunkBytes;
        default: return 0;
    }
}
