// Timed frame selection: Lock works out the cycle position due at the
// current time and, when it moved, hands out the storage of its entry.
#include "animation/frame_buffer.h"
#include "animation/gif_clock.h"
#include "animation/gif_effects.h"
#include "diagnostics/log.h"
#include "image/frame_entry.h"
#include "platform/atomics.h"
#include "platform/os.h"

namespace {

// Follows the source's clock. Its members are read without its lock, so that
// no Lock ever holds two frame buffers' locks and two buffers may follow
// each other.
void SyncWithSource(CZEMGifBuffer& gif) {
    CZEMGifBuffer* source = gif.m_pSyncBuffer;
    if (source == nullptr || !kro::LoadRelaxed(&source->m_bAnimate)) return;
    using kro::LoadRelaxed;
    using kro::StoreRelaxed;
    StoreRelaxed(&gif.m_dwBaseTime, LoadRelaxed(&source->m_dwBaseTime));
    StoreRelaxed(&gif.m_nBaseIndex, LoadRelaxed(&source->m_nBaseIndex));
    StoreRelaxed(&gif.m_nDelayTime, LoadRelaxed(&source->m_nDelayTime));
    const int32_t jumpOffset = LoadRelaxed(&source->m_nJumpOffset);
    gif.SetEffectParams(LoadRelaxed(&source->m_nEffectPeriod), LoadRelaxed(&source->m_nEffectWindow),
                        LoadRelaxed(&source->m_nJumpStep));
    // The step ends with the source's offset, read before SetEffectParams
    // cleared it: the follower stands where its source stands, the source's
    // jumps included. Its own effect hits move it until the next sync step
    // copies the source's offset again.
    StoreRelaxed(&gif.m_nJumpOffset, jumpOffset);
}

// Whole delays elapsed. A delay of 0 (only reachable by writing the member
// directly) counts none rather than divide by it, like -1 in practice: the
// position stays at (m_nJumpOffset + m_nBaseIndex) mod m_nBufferCount.
uint32_t ElapsedSteps(uint32_t dwDiff, int32_t nDelayTime) {
    return nDelayTime == 0 ? 0 : dwDiff / static_cast<uint32_t>(nDelayTime);
}

// Writes the out-parameters the host passed; a null one is skipped.
void HandOut(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight, void* pStorage, int32_t nWidth,
             int32_t nHeight) {
    if (ppStorage != nullptr) *ppStorage = pStorage;
    if (pnWidth != nullptr) *pnWidth = nWidth;
    if (pnHeight != nullptr) *pnHeight = nHeight;
}

// The message formats take these as int and long.
int AsInt(uint32_t v) { return static_cast<int>(static_cast<int32_t>(v)); }
long AsLong(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }

}  // namespace

// The cycle position due now, with the whole delays elapsed and the base
// index it counts from. Called with m_cs held.
int32_t kro::FrameBuffer::DuePosition(uint32_t* pSteps, int32_t* pBaseIndex) {
    using kro::LoadRelaxed;
    using kro::StoreRelaxed;
    const uint32_t currentTime = kro::gif::CurrentTime(*this);
    uint32_t baseTime = LoadRelaxed(&m_dwBaseTime);
    if (currentTime < baseTime) {
        kro::LogTraceW(
            L"[%ls][%ls][%d][p : %x] time value wrap around, currentTime : %ld, "
            L"m_dwBaseTime : %d, %x",
            KRO_WFILE, L"CZEMGifBuffer::Lock", __LINE__, kro::Low32(this), AsLong(currentTime),
            AsInt(baseTime), kro::Low32(this));
        baseTime = currentTime;
        StoreRelaxed(&m_dwBaseTime, baseTime);
    }
    const uint32_t dwDiff = currentTime - baseTime;

    const int32_t delayTime = LoadRelaxed(&m_nDelayTime);
    const int32_t baseIndex = LoadRelaxed(&m_nBaseIndex);
    *pBaseIndex = baseIndex;
    const int32_t jumpOffset = LoadRelaxed(&m_nJumpOffset);
    const uint32_t steps = ElapsedSteps(dwDiff, delayTime);
    *pSteps = steps;
    int32_t nCurIndex = baseIndex;
    if (LoadRelaxed(&m_bAnimate)) {
        // Unsigned 32-bit throughout: negative offsets enter as their
        // two's-complement values. The count is at least 1 with the lists.
        const uint32_t count = static_cast<uint32_t>(LoadRelaxed(&m_nBufferCount));
        nCurIndex = static_cast<int32_t>(
            (steps + static_cast<uint32_t>(jumpOffset) + static_cast<uint32_t>(baseIndex)) % count);
        if (delayTime == -1)
            kro::LogTraceW(
                L"[%ls][%ls][%d][p : %x] m_nDelayTime strange, nCurIndex : %d, "
                L"m_nDelayTime : %d, m_nBaseIndex : %d, m_nJumpOffset : %d, "
                L"m_nBufferCount : %d, dwDiff : %d, currentTime : %ld, m_dwBaseTime : %d",
                KRO_WFILE, L"CZEMGifBuffer::Lock", __LINE__, kro::Low32(this), nCurIndex, delayTime,
                baseIndex, jumpOffset, static_cast<int>(count), AsInt(dwDiff), AsLong(currentTime),
                AsInt(baseTime));
    }
    return nCurIndex;
}

bool kro::FrameBuffer::Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) {
    using kro::LoadRelaxed;
    using kro::StoreRelaxed;
    kro::os::EnterLock(&m_cs);
    if (m_ppBufferList == nullptr) {
        kro::os::LeaveLock(&m_cs);
        return false;
    }
    SyncWithSource(*this);

    uint32_t steps = 0;
    int32_t baseIndex = 0;
    const int32_t nCurIndex = DuePosition(&steps, &baseIndex);
    if (nCurIndex == m_nCurIndex) {
        kro::os::LeaveLock(&m_cs);
        return false;
    }

    const bool effectHit = m_bEnableEffect && kro::gif::EffectHit(*this, steps, baseIndex);
    CZEMImageBuffer** list = effectHit ? m_ppEffectList : m_ppBufferList;
    // Every hand-out is recorded until its Unlock.
    if (!HandOutRoom()) {
        kro::os::LeaveLock(&m_cs);
        return false;
    }
    // The previous position's entry in the list this call chose, whichever
    // list the previous call handed out from. An entry that is handed out
    // or held elsewhere is swapped out when that is over.
    CZEMImageBuffer* left = m_nCurIndex >= 0 && m_nCurIndex < m_nBufferMaxCount ? list[m_nCurIndex] : nullptr;
    CZEMImageBuffer* entry = nCurIndex >= 0 && nCurIndex < m_nBufferMaxCount ? list[nCurIndex] : nullptr;
    using kro::entry::Taken;
    void* storage = nullptr;
    bool pinned = false;
    const Taken taken = kro::entry::MoveTo(left, entry, &storage, &pinned);
    if (taken == Taken::Busy) {
        // Another thread keeps the due entry locked: nothing moves, and a
        // later Lock tries again.
        kro::os::LeaveLock(&m_cs);
        return false;
    }
    if (effectHit) {
        // Later positions move, by m_nJumpStep modulo 2^32 like the rest of
        // the position arithmetic; this call still shows the current one.
        const uint32_t jumped = static_cast<uint32_t>(LoadRelaxed(&m_nJumpOffset)) +
                                static_cast<uint32_t>(LoadRelaxed(&m_nJumpStep));
        StoreRelaxed(&m_nJumpOffset, static_cast<int32_t>(jumped));
    }
    m_nCurIndex = nCurIndex;
    if (entry != nullptr && taken == Taken::Ready) {
        PushHandOut(pinned ? entry : nullptr);
        HandOut(ppStorage, pnWidth, pnHeight, storage, LoadRelaxed(&m_nWidth), LoadRelaxed(&m_nHeight));
        return true;
    }
    HandOut(ppStorage, pnWidth, pnHeight, nullptr, 0, 0);
    kro::LogMessageW(L"[Gif][Lock] No Data %d, %x", m_nCurIndex, kro::Low32(this));
    if (entry == nullptr) {
        PushHandOut(nullptr);
        return true;
    }
    kro::os::LeaveLock(&m_cs);
    return false;
}
