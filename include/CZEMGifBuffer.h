// SPDX-License-Identifier: MIT
// The animated frame buffer that allocator slot 4 hands out as an
// IImageBuffer* (static_cast it). It owns no pixels: it holds a frame list
// and an effect list of image buffers and hands out the storage of the
// entry due at the current time.
//
// Lock (slot 2), in place of IImageBuffer's:
// - true: a new position is due. The storage pointer is the due entry's
//   GetStorage (pixel base, row table or plane array by that entry's
//   m_nStorageKind); width and height are m_nWidth and m_nHeight, those of
//   the buffer stored last. The buffer stays locked until one Unlock. An
//   empty entry gives true with null and 0 x 0; Unlock all the same.
// - false: nothing new to draw, the buffer is not locked. No lists yet; the
//   position due is the one handed out last (keep showing it); the due
//   entry is locked by another thread (nothing moves, a later Lock tries
//   again); or it could not be swapped in (null, 0 and 0 are written then).
// When the position moves, the entry handed out before is swapped out and
// the due one swapped in, so file-mapped frames keep about one mapped. The
// entry handed out stays mapped until this buffer's Unlock, whoever
// releases it meanwhile. A frame buffer never waits for an entry's lock: a
// swap-out that an entry's holder blocks is made when the holder is done.
// The position is m_nBaseIndex while m_bAnimate is false; while it is true,
// (elapsed / m_nDelayTime + m_nJumpOffset + m_nBaseIndex) mod
// m_nBufferCount, elapsed being the clock less m_dwBaseTime (0 at first).
// m_dwBaseTime is the library's, so animating at once on the tick count
// starts wherever the time since boot falls. For frame 0 first: Lock and
// Unlock once while m_bAnimate is false (m_nBaseIndex, 0), set m_bAnimate,
// then UpdateBufferCount to another count and back: each sets m_dwBaseTime
// to the clock and keeps position 0.
// m_nDelayTime is 33 ms at creation.
//
// The host sets four members directly (nothing of the library does):
// - m_dwFixedTime: the clock in milliseconds. 0xFFFFFFFF, its value at
//   creation, means the system tick count; any other value is used instead
//   (a scrubber, a test). A time before m_dwBaseTime restarts the cycle.
// - m_bAnimate: follow the clock (true) or stay at m_nBaseIndex (false, at
//   creation).
// - m_bEnableEffect: run the effect test in Lock (SetEffectParams).
// - m_pSyncBuffer: another frame buffer whose clock this one follows while
//   the source animates (base time, base index, delay, effect parameters
//   and jump offset, read without the source's lock). The destructor
//   releases it: store it with a reference of its own (AddRef).
// Set each with one store, from the thread that calls Lock or while holding
// the buffer locked.
//
// Ownership of entries: a list holds a reference on an entry only as the
// host says at each store (bAddRef), replacement (bRelease) and destruction
// (SetReleaseBuffer); it keeps no record of it, so the three must agree.
// The same image buffer may stand at several positions and in both lists.
//
// Threads: m_cs guards the lists, the counts and the selection; a frame
// buffer takes its own lock before an entry's and never holds two frame
// buffers' locks. SetDelayTime, SetEffectParams, SetReleaseBuffer and the
// accessors take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include "CZEMImageBuffer.h"
#include "IImageBuffer.h"
#include "KroEffectMarks.h"
#include "KroPlatformTypes.h"

class CZEMGifBuffer : public IImageBuffer {
public:
    CZEMGifBuffer(const CZEMGifBuffer&) = delete;
    CZEMGifBuffer& operator=(const CZEMGifBuffer&) = delete;

    // Slots 0 to 8 (IImageBuffer.h, Lock above); the library implements
    // every slot.

    // 9: milliseconds per step from the next Lock on; false and unchanged
    // below 1.
    virtual bool SetDelayTime(int32_t nMillisecond) = 0;
    // 10: creates both lists, once: nCount frames per cycle, each list
    // max(nCount, nMaxCount) entries, all empty. False, nothing made, when
    // nCount is below 1, the lists exist or memory runs out.
    virtual bool InitBufferList(int32_t nCount, int32_t nMaxCount) = 0;
    // 11: frames per cycle, 1 to the capacity; while animating the cycle
    // keeps its fraction and its clock restarts. False, nothing changed,
    // outside that range or for the current count.
    virtual bool UpdateBufferCount(int32_t nCount) = 0;
    // 12: stores an image buffer made by slot 0 or 1 (or null, emptying the
    // entry) at index, below the capacity, of the frame list. bRelease:
    // Release the entry it replaces. bSwapOut: swap the stored buffer out at
    // once (it is mapped again when due). bAddRef: the list takes a reference
    // of its own. Takes m_nWidth, m_nHeight and m_nBpp from the buffer.
    // False, nothing changed, without lists, for an index out of range or
    // for an object that is not one of the library's image buffers.
    virtual bool SetBufferList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef) = 0;
    // 13: the same for the effect list.
    virtual bool SetEffectList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef) = 0;
    // 14: frames per cycle; 0 before InitBufferList.
    virtual int32_t GetBufferCount() = 0;
    // 15: the frame-list entry at index reduced into the cycle (negative
    // values count back from its end), with a reference for the caller only
    // when bAddRef. Null without lists or for an empty entry.
    virtual IImageBuffer* GetBuffer(int32_t index, bool bAddRef) = 0;
    // 16: the effect test: step positions wrap at nPeriod (when positive);
    // a mark within the nWindow steps ending at the current one shows the
    // effect list's entry and adds nJumpStep to m_nJumpOffset, which this
    // call resets to 0.
    virtual void SetEffectParams(int32_t nPeriod, int32_t nWindow, int32_t nJumpStep) = 0;
    // 17: the mark of step position nIndex, numbered from 1 for a period's
    // first step; the marks grow as needed and never shrink. A negative
    // index is ignored.
    virtual void SetEffectMark(int32_t nIndex, bool bMark) = 0;
    // 18: whether the destructor releases every entry of both lists (once
    // per position it stands at). False at creation.
    virtual void SetReleaseBuffer(bool bReleaseBuffer) = 0;

    // Members: the host writes the four above and may read the others.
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

protected:
    // Only the library constructs a frame buffer, as its own class derived
    // from this one; it is destroyed through slot 8 only (IImageBuffer.h).
    CZEMGifBuffer();
#if defined(_MSC_VER)
    ~CZEMGifBuffer() override;
#else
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
