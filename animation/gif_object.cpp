// The frame buffer object: construction, destruction, reference counting and
// the accessors it shares in behaviour with the image buffer.
//
// m_cs guards the lists, the counts and the selection. Members that other
// threads read or write without m_cs (the ones the sync step reads in its
// source, those SetDelayTime and SetEffectParams store, the counts and sizes
// the accessors return) are accessed with relaxed atomic loads and stores of
// the declared plain members (platform/atomics.h).
#include "CZEMGifBuffer.h"
#include "animation/gif_handouts.h"
#include "diagnostics/log.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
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
    kro::LogMessageA("[Gif][  ctor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
}

CZEMGifBuffer::~CZEMGifBuffer() {
    kro::LogMessageA("[Gif][  dtor  ] m_lRefCount=%03d, %x", m_lRefCount, kro::Low32(this));
    m_lRefCount = -1;
    kro::gif::EndAllHandOuts(this);  // only if the host destroys it locked
    ReleaseBufferList(m_bReleaseBuffer, true);
    if (m_pSyncBuffer != nullptr) {
        m_pSyncBuffer->Release();
        m_pSyncBuffer = nullptr;
    }
    m_vecEffectMark.Free();
    kro::os::DeleteLock(&m_cs);
}

#if !defined(_MSC_VER)
// Slot 8 as an MSVC host's delete calls it: object and flags, bit 0 frees.
void* CZEMGifBuffer::DeletingDestructor(unsigned int nFlags) {
    this->CZEMGifBuffer::~CZEMGifBuffer();  // qualified: the destructor is not virtual here
    if ((nFlags & kro::kFreeAfterDestruction) != 0) ::operator delete(this);
    return this;
}
#endif

int32_t CZEMGifBuffer::AddRef() {
    kro::LogMessageW(L"[Gif][ AddRef ] m_lRefCount=%03d, %x", kro::LoadRelaxed(&m_lRefCount) + 1,
                     kro::Low32(this));
    return kro::AtomicIncrement(&m_lRefCount);
}

int32_t CZEMGifBuffer::Release() {
    const int32_t n = kro::AtomicDecrement(&m_lRefCount);
    if (n == 0) {
        kro::LogMessageW(L"[Gif][ Release] m_lRefCount=%03d, %x, (w,h,bpp)=(%d,%d,%d) ", 0,
                         kro::Low32(this), m_nWidth, m_nHeight, m_nBpp);
        kro::DeleteObject(this);
        return 0;
    }
    // n only: another thread's last Release may destroy the object from here on.
    kro::LogMessageW(L"[Gif][ Release] m_lRefCount=%03d, %x", n, kro::Low32(this));
    return n;
}

bool CZEMGifBuffer::Unlock() {
    kro::gif::EndHandOut(this);
    kro::os::LeaveLock(&m_cs);
    return true;
}

// The sizes are stored under m_cs and read here without it.
int32_t CZEMGifBuffer::GetWidth() { return kro::LoadRelaxed(&m_nWidth); }
int32_t CZEMGifBuffer::GetHeight() { return kro::LoadRelaxed(&m_nHeight); }
int32_t CZEMGifBuffer::GetBytesPerPixel() { return kro::LoadRelaxed(&m_nBpp); }
bool CZEMGifBuffer::QueryFlag() { return false; }

int32_t CZEMGifBuffer::GetBufferCount() { return kro::LoadRelaxed(&m_nBufferCount); }

void CZEMGifBuffer::SetReleaseBuffer(bool bReleaseBuffer) {
    kro::StoreRelaxed(&m_bReleaseBuffer, bReleaseBuffer);
}
