// The library's frame buffer: the host's declaration (CZEMGifBuffer.h) with
// the library's helpers and the hand-outs its Locks have open. The state
// behind the host's layout is the library's alone.
#pragma once

#include <cstdint>

#include "CZEMGifBuffer.h"

namespace kro {

class FrameBuffer final : public CZEMGifBuffer {
public:
    FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // The host's slots (CZEMGifBuffer.h).
    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) override;
    bool Unlock() override;
    int32_t GetWidth() override;
    int32_t GetHeight() override;
    int32_t GetBytesPerPixel() override;
    bool QueryFlag() override;
#if defined(_MSC_VER)
    ~FrameBuffer() override;
#else
    void* DeletingDestructor(unsigned int nFlags) override;
#endif
    bool SetDelayTime(int32_t nMillisecond) override;
    bool InitBufferList(int32_t nCount, int32_t nMaxCount) override;
    bool UpdateBufferCount(int32_t nCount) override;
    bool SetBufferList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                       bool bAddRef) override;
    bool SetEffectList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                       bool bAddRef) override;
    int32_t GetBufferCount() override;
    IImageBuffer* GetBuffer(int32_t index, bool bAddRef) override;
    void SetEffectParams(int32_t nPeriod, int32_t nWindow, int32_t nJumpStep) override;
    void SetEffectMark(int32_t nIndex, bool bMark) override;
    void SetReleaseBuffer(bool bReleaseBuffer) override;

    void ReleaseBufferList(bool bReleaseBuffer, bool bReleaseArray);

#if !defined(_MSC_VER)
private:
    // Reached through slot 8 only.
    ~FrameBuffer();
#endif

private:
    int32_t DuePosition(uint32_t* pSteps, int32_t* pBaseIndex);
    // Room for one more hand-out, made before a Lock moves anything; false
    // when memory runs out.
    bool HandOutRoom();
    // The entry a true Lock handed out (null unless pinned), until its Unlock.
    void PushHandOut(CZEMImageBuffer* pPinned);
    // Ends the latest hand-out; false when none is open.
    bool PopHandOut();

    // One record per true Lock not yet unlocked, latest last; only the
    // thread holding m_cs touches them. The first few live in the object,
    // so that a Lock allocates only past them.
    static constexpr int32_t kInlineHandOuts = 4;
    CZEMImageBuffer* m_inlineHandOuts[kInlineHandOuts] = {};
    CZEMImageBuffer** m_ppHandOuts = m_inlineHandOuts;
    int32_t m_nHandOutCount = 0;
    int32_t m_nHandOutRoom = kInlineHandOuts;
};

}  // namespace kro
