// The animated frame buffer: a frame list and an effect list of image
// buffers, and the timed selection of the entry that is due. The host sets
// m_dwFixedTime, m_bAnimate, m_bEnableEffect and m_pSyncBuffer directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CZEMImageBuffer.h"
#include "IImageBuffer.h"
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
    ~CZEMGifBuffer() override;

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
    std::vector<bool> m_vecEffectMark;
    int32_t m_nEffectPeriod;
    int32_t m_nEffectWindow;
    int32_t m_nJumpStep;
    bool m_bEnableEffect;
    int32_t m_nJumpOffset;
    CZEMGifBuffer* m_pSyncBuffer;
};

KRO_LAYOUT_CHECKS_BEGIN
static_assert(offsetof(CZEMGifBuffer, m_cs) == 8, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_lRefCount) == 48, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nWidth) == 52, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nBpp) == 60, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_dwFixedTime) == 68, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_ppBufferList) == 88, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_bAnimate) == 104, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_dwBaseTime) == 108, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_vecEffectMark) == 120, "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_bEnableEffect) == 132 + sizeof(std::vector<bool>), "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_nJumpOffset) == 136 + sizeof(std::vector<bool>), "CZEMGifBuffer layout");
static_assert(offsetof(CZEMGifBuffer, m_pSyncBuffer) == 144 + sizeof(std::vector<bool>), "CZEMGifBuffer layout");
KRO_LAYOUT_CHECKS_END
