// Effect configuration and the effect test: at marked steps Lock hands out
// the effect list's entry and pushes the cycle forward.
#include "animation/gif_effects.h"
#include "animation/frame_buffer.h"

#include "platform/atomics.h"
#include "platform/os.h"

void kro::FrameBuffer::SetEffectParams(int32_t nPeriod, int32_t nWindow, int32_t nJumpStep) {
    // No lock: whole 32-bit stores that a Lock in progress sees before or after.
    kro::StoreRelaxed(&m_nEffectPeriod, nPeriod);
    kro::StoreRelaxed(&m_nEffectWindow, nWindow);
    kro::StoreRelaxed(&m_nJumpStep, nJumpStep);
    kro::StoreRelaxed(&m_nJumpOffset, 0);
}

void kro::FrameBuffer::SetEffectMark(int32_t nIndex, bool bMark) {
    if (nIndex < 0) return;
    kro::os::LockGuard hold(&m_cs);
    // Marks that cannot grow stay as they were, as for a negative index;
    // nothing is raised to the host.
    if (m_vecEffectMark.Grow(static_cast<size_t>(nIndex) + 1))
        m_vecEffectMark.Set(static_cast<size_t>(nIndex), bMark);
}

namespace kro {
namespace gif {

bool EffectHit(const CZEMGifBuffer& gif, uint32_t nSteps, int32_t nBaseIndex) {
    int32_t step = static_cast<int32_t>(nSteps + static_cast<uint32_t>(nBaseIndex));
    const int32_t period = LoadRelaxed(&gif.m_nEffectPeriod);
    if (period > 0) step %= period;  // a negative step stays negative
    const int64_t length = static_cast<int64_t>(gif.m_vecEffectMark.size());
    const int32_t window = LoadRelaxed(&gif.m_nEffectWindow);
    if (step < 0 || step >= length || window <= 0) return false;
    // Marks count from 1 for a period's first step: the current step's mark
    // is step + 1, and the window reaches back window - 1 steps from it.
    for (int64_t k = 0; k < window; ++k) {
        const int64_t position = static_cast<int64_t>(step) + 1 - k;
        if (position < 1) break;
        if (position >= length) continue;
        if (gif.m_vecEffectMark[static_cast<size_t>(position)]) return true;
    }
    return false;
}

}  // namespace gif
}  // namespace kro
