// The animated frame buffer: a frame list and an effect list of image
// buffers, and the timed selection of the entry that is due.
//
// What the host relies on:
// - The host sets m_dwFixedTime (0xFFFFFFFF: follow the tick count),
//   m_bAnimate, m_bEnableEffect and m_pSyncBuffer directly, each with one
//   store. The buffer holds one reference on m_pSyncBuffer and releases it
//   in its destructor.
// - SetBufferList and SetEffectList take an IImageBuffer and refuse, with
//   false and nothing changed, anything that is not one of the library's
//   image buffers (a frame buffer or a host's own class).
// - Lock answers true when it selected a new position and then keeps m_cs
//   until the host's one Unlock on the same thread, also when the entry is
//   empty (null storage, 0 x 0). False (no lists, the position did not
//   move, the entry could not be swapped in) leaves nothing locked.
// - Any thread may call any operation; m_cs is recursive, so the thread
//   that holds the buffer locked may call the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include "CZEMImageBuffer.h"
#include "IImageBuffer.h"
#include "KroEffectMarks.h"
#include "KroPlatformTypes.h"

class CZEMGifBuffer : public IImageBuffer {
public:
    CZEMGifBuffer();
    CZEMGifBuffer(const CZEMGifBuffer&) = delete;
    CZEMGifBuffer& operator=(const CZEMGifBuffer&) = delete;

    // Slots 0 to 8.
    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) override;
    bool Unlock() override;
    int32_t GetWidth() override;
    int32_t GetHeight() override;
    int32_t GetBytesPerPixel() override;
    bool QueryFlag() override;
#if defined(_MSC_VER)
    ~CZEMGifBuffer() override;
#else
    void* DeletingDestructor(unsigned int nFlags) override;
#endif

    // Slots 9 to 18.
    virtual bool SetDelayTime(int32_t nMillisecond);
    virtual bool InitBufferList(int32_t nCount, int32_t nMaxCount);
    virtual bool UpdateBufferCount(int32_t nCount);
    virtual bool SetBufferList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef);
    virtual bool SetEffectList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef);
    virtual int32_t GetBufferCount();
    virtual IImageBuffer* GetBuffer(int32_t index, bool bAddRef);
    virtual void SetEffectParams(int32_t nPeriod, int32_t nWindow, int32_t nJumpStep);
    virtual void SetEffectMark(int32_t nIndex, bool bMark);
    virtual void SetReleaseBuffer(bool bReleaseBuffer);

    void ReleaseBufferList(bool bReleaseBuffer, bool bReleaseArray);

    KroCriticalSection m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nDelayTime;
    uint32_t m_dwFixedTime;
    int32_t m_nCurIndex;
    int32_t m_nBufferCount;
    int32_t m_nBufferMaxCount;
    CZEMImageBuffer** m_ppBufferList;
    CZEMImageBuffer** m_ppEffectList;
    bool m_bAnimate;
    uint32_t m_dwBaseTime;
    int32_t m_nBaseIndex;
    bool m_bReleaseBuffer;
    KroEffectMarks m_vecEffectMark;
    int32_t m_nEffectPeriod;
    int32_t m_nEffectWindow;
    int32_t m_nJumpStep;
    bool m_bEnableEffect;
    int32_t m_nJumpOffset;
    CZEMGifBuffer* m_pSyncBuffer;

#if !defined(_MSC_VER)
protected:
    // Reached through slot 8 only (IImageBuffer.h).
    ~CZEMGifBuffer();
#endif
};

// Every offset as a host compiler lays the class out: the figures up to the
// marks hold in both builds; behind them the Windows build follows MSVC's
// 32-byte std::vector<bool>, the Linux build libstdc++'s 40-byte one.
KRO_LAYOUT_CHECKS_BEGIN
static_assert(offsetof(CZEMGifBuffer, m_cs) == 8, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_lRefCount) == 48, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nWidth) == 52, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nHeight) == 56, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nBpp) == 60, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nDelayTime) == 64, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_dwFixedTime) == 68, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nCurIndex) == 72, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nBufferCount) == 76, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nBufferMaxCount) == 80, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_ppBufferList) == 88, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_ppEffectList) == 96, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_bAnimate) == 104, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_dwBaseTime) == 108, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nBaseIndex) == 112, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_bReleaseBuffer) == 116, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_vecEffectMark) == 120, "CZEMGifBuffer layout");
#if defined(_WIN32)
static_assert(offsetof(CZEMGifBuffer, m_nEffectPeriod) == 152, "CZEMGifBuffer layout (MSVC)");
static_assert(offsetof(CZEMGifBuffer, m_nEffectWindow) == 156, "CZEMGifBuffer layout (MSVC)");
static_assert(offsetof(CZEMGifBuffer, m_nJumpStep) == 160, "CZEMGifBuffer layout (MSVC)");
static_assert(offsetof(CZEMGifBuffer, m_bEnableEffect) == 164, "CZEMGifBuffer layout (MSVC)");
static_assert(offsetof(CZEMGifBuffer, m_nJumpOffset) == 168, "CZEMGifBuffer layout (MSVC)");
static_assert(offsetof(CZEMGifBuffer, m_pSyncBuffer) == 176, "CZEMGifBuffer layout (MSVC)");
static_assert(sizeof(CZEMGifBuffer) == 184, "CZEMGifBuffer layout (MSVC)");
#else
static_assert(offsetof(CZEMGifBuffer, m_nEffectPeriod) == 160, "CZEMGifBuffer layout (GCC)");
static_assert(offsetof(CZEMGifBuffer, m_nEffectWindow) == 164, "CZEMGifBuffer layout (GCC)");
static_assert(offsetof(CZEMGifBuffer, m_nJumpStep) == 168, "CZEMGifBuffer layout (GCC)");
static_assert(offsetof(CZEMGifBuffer, m_bEnableEffect) == 172, "CZEMGifBuffer layout (GCC)");
static_assert(offsetof(CZEMGifBuffer, m_nJumpOffset) == 176, "CZEMGifBuffer layout (GCC)");
static_assert(offsetof(CZEMGifBuffer, m_pSyncBuffer) == 184, "CZEMGifBuffer layout (GCC)");
static_assert(sizeof(CZEMGifBuffer) == 192, "CZEMGifBuffer layout (GCC)");
#endif
// The host-set members keep their widths.
static_assert(sizeof(CZEMGifBuffer::m_dwFixedTime) == 4, "CZEMGifBuffer layout");
static_assert(sizeof(CZEMGifBuffer::m_bAnimate) == 1, "CZEMGifBuffer layout");
static_assert(sizeof(CZEMGifBuffer::m_bEnableEffect) == 1, "CZEMGifBuffer layout");
static_assert(sizeof(CZEMGifBuffer::m_pSyncBuffer) == 8, "CZEMGifBuffer layout");
KRO_LAYOUT_CHECKS_END
