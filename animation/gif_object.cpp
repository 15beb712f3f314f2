// The frame buffer object: construction, destruction, reference counting and
// the accessors it shares in behaviour with the image buffer.
//
// m_cs guards the lists, the counts and the selection. Members that other
// threads read or write without m_cs (the ones the sync step reads in its
// source, those SetDelayTime and SetEffectParams store, the counts and sizes
// the accessors return) are accessed with relaxed atomic loads and stores of
// the declared plain members (platform/atomics.h).
#include "animation/frame_buffer.h"
#include "diagnostics/log.h"
#include "image/frame_entry.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
#include "platform/heap.h"
#include "platform/os.h"

CZEMGifBuffer::CZEMGifBuffer()
    : m_lRefCount(1),
      m_nWidth(0),
      m_nHeight(0),
      m_nBpp(0),
      m_nDelayTime(33),
      m_dwFixedTime(0xFFFFFFFFu),
      m_nCurIndex(-1),
      m_nBufferCount(0),
      m_nBufferMaxCount(0),
      m_ppBufferList(nullptr),
      m_ppEffectList(nullptr),
      m_bAnimate(false),
      m_dwBaseTime(0),
      m_nBaseIndex(0),
      m_bReleaseBuffer(false),
      m_vecEffectMark(),
      m_nEffectPeriod(0),
      m_nEffectWindow(0),
      m_nJumpStep(0),
      m_bEnableEffect(false),
      m_nJumpOffset(0),
      m_pSyncBuffer(nullptr) {
    kro::os::InitLock(&m_cs);
}

// The library's class has released everything by now.
CZEMGifBuffer::~CZEMGifBuffer() { kro::os::DeleteLock(&m_cs); }

kro::FrameBuffer::FrameBuffer() {
    kro::LogMessageA("[Gif][  ctor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
}

kro::FrameBuffer::~FrameBuffer() {
    kro::LogMessageA("[Gif][  dtor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
    m_lRefCount = -1;
    while (PopHandOut()) {
    }  // only if the host destroys it locked
    if (m_ppHandOuts != m_inlineHandOuts) kro::DeleteArray(m_ppHandOuts);
    ReleaseBufferList(m_bReleaseBuffer, true);
    if (m_pSyncBuffer != nullptr) {
        m_pSyncBuffer->Release();
        m_pSyncBuffer = nullptr;
    }
    m_vecEffectMark.Free();
}

#if !defined(_MSC_VER)
// Slot 8 as an MSVC host's delete calls it: object and flags, bit 0 frees.
void* kro::FrameBuffer::DeletingDestructor(unsigned int nFlags) {
    this->~FrameBuffer();
    if ((nFlags & kro::kFreeAfterDestruction) != 0) ::operator delete(this);
    return this;
}
#endif

int32_t kro::FrameBuffer::AddRef() {
    kro::LogMessageW(L"[Gif][ AddRef ] m_lRefCount=%03d, %x", kro::LoadRelaxed(&m_lRefCount) + 1,
                     kro::Low32(this));
    return kro::AtomicIncrement(&m_lRefCount);
}

int32_t kro::FrameBuffer::Release() {
    const int32_t n = kro::AtomicDecrement(&m_lRefCount);
    if (n == 0) {
        kro::LogMessageW(L"[Gif][ Release] m_lRefCount=%03d, %x, (w,h,bpp)=(%d,%d,%d) ", 0, kro::Low32(this),
                         m_nWidth, m_nHeight, m_nBpp);
        kro::DeleteObject(this);
        return 0;
    }
    // n only: another thread's last Release may destroy the object from here on.
    kro::LogMessageW(L"[Gif][ Release] m_lRefCount=%03d, %x", n, kro::Low32(this));
    return n;
}

bool kro::FrameBuffer::Unlock() {
    PopHandOut();
    kro::os::LeaveLock(&m_cs);
    return true;
}

// The sizes are stored under m_cs and read here without it.
int32_t kro::FrameBuffer::GetWidth() { return kro::LoadRelaxed(&m_nWidth); }
int32_t kro::FrameBuffer::GetHeight() { return kro::LoadRelaxed(&m_nHeight); }
int32_t kro::FrameBuffer::GetBytesPerPixel() { return kro::LoadRelaxed(&m_nBpp); }
bool kro::FrameBuffer::QueryFlag() { return false; }

int32_t kro::FrameBuffer::GetBufferCount() { return kro::LoadRelaxed(&m_nBufferCount); }

void kro::FrameBuffer::SetReleaseBuffer(bool bReleaseBuffer) {
    kro::StoreRelaxed(&m_bReleaseBuffer, bReleaseBuffer);
}

bool kro::FrameBuffer::HandOutRoom() {
    if (m_nHandOutCount < m_nHandOutRoom) return true;
    const int32_t room = m_nHandOutRoom * 2;
    CZEMImageBuffer** grown = kro::NewArray<CZEMImageBuffer*>(static_cast<uint64_t>(room));
    if (grown == nullptr) return false;
    for (int32_t i = 0; i < m_nHandOutCount; ++i) grown[i] = m_ppHandOuts[i];
    if (m_ppHandOuts != m_inlineHandOuts) kro::DeleteArray(m_ppHandOuts);
    m_ppHandOuts = grown;
    m_nHandOutRoom = room;
    return true;
}

void kro::FrameBuffer::PushHandOut(CZEMImageBuffer* pPinned) { m_ppHandOuts[m_nHandOutCount++] = pPinned; }

bool kro::FrameBuffer::PopHandOut() {
    if (m_nHandOutCount == 0) return false;
    CZEMImageBuffer* pinned = m_ppHandOuts[--m_nHandOutCount];
    if (pinned != nullptr) kro::entry::EndHandOut(pinned);
    return true;
}
