// The cycle's shape: how many frames make it up and how long each step lasts.
#include "animation/frame_buffer.h"
#include "animation/gif_clock.h"
#include "diagnostics/log.h"
#include "platform/atomics.h"
#include "platform/os.h"

namespace {

// The same fraction of the new cycle, in signed 32-bit arithmetic: the
// product wraps at 32 bits, the quotient truncates toward zero and the
// remainder keeps the dividend's sign. nOldCount and nNewCount are at least 1.
int32_t RescalePosition(int32_t nCurIndex, int32_t nOldCount, int32_t nNewCount) {
    const int32_t product =
        static_cast<int32_t>(static_cast<uint32_t>(nNewCount) * static_cast<uint32_t>(nCurIndex));
    return (product / nOldCount) % nNewCount;
}

}  // namespace

bool kro::FrameBuffer::UpdateBufferCount(int32_t nCount) {
    kro::LogMessageW(L"[Gif][UpdateBufferCount] nCount %d, %x", nCount, kro::Low32(this));
    // Below 1 is refused too, like a count above the capacity: the count is
    // a divisor once the lists exist, so it is at least 1 whenever they do
    // and 0 only while they do not.
    if (nCount < 1 || nCount > kro::LoadRelaxed(&m_nBufferMaxCount) ||
        nCount == kro::LoadRelaxed(&m_nBufferCount))
        return false;
    if (kro::LoadRelaxed(&m_bAnimate)) {
        kro::os::LockGuard hold(&m_cs);
        const int32_t position = RescalePosition(m_nCurIndex, kro::LoadRelaxed(&m_nBufferCount), nCount);
        kro::StoreRelaxed(&m_nBaseIndex, position);
        m_nCurIndex = position;
        kro::StoreRelaxed(&m_dwBaseTime, kro::gif::CurrentTime(*this));
        // Under the same lock, so that no Lock sees the new base with the old count.
        kro::StoreRelaxed(&m_nBufferCount, nCount);
    } else {
        kro::StoreRelaxed(&m_nBufferCount, nCount);
    }
    kro::LogMessageW(L"[Gif][UpdateBufferCount] m_nBufferCount=%d, %x", nCount, kro::Low32(this));
    return true;
}

bool kro::FrameBuffer::SetDelayTime(int32_t nMillisecond) {
    kro::LogMessageW(L"[Gif][SetDelayTime] %d", nMillisecond);
    kro::LogTraceW(L"[%ls][%ls][%d][p : %x] nMillisecond : %d", KRO_WFILE, L"CZEMGifBuffer::SetDelayTime",
                   __LINE__, kro::Low32(this), nMillisecond);
    if (nMillisecond >= 1) {
        // No lock: a Lock in progress sees the old or the new delay.
        kro::StoreRelaxed(&m_nDelayTime, nMillisecond);
        return true;
    }
    kro::LogMessageW(L"[Gif][SetDelayTime] SetDelayTime failed!  Got %d milliseconds in argument!",
                     nMillisecond);
    kro::LogTraceW(L"[%ls][%ls][%d][p : %x] SetDelayTime failed!  Got %d milliseconds in argument!",
                   KRO_WFILE, L"CZEMGifBuffer::SetDelayTime", __LINE__, kro::Low32(this), nMillisecond);
    return false;
}
