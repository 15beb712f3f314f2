// The effect test of frame selection.
#pragma once

#include <cstdint>

#include "CZEMGifBuffer.h"

namespace kro {
namespace gif {

// Whether a marked step lies within the effect window of the step that
// nSteps (elapsed delays) and nBaseIndex give. Called with m_cs held.
bool EffectHit(const CZEMGifBuffer& gif, uint32_t nSteps, int32_t nBaseIndex);

}  // namespace gif
}  // namespace kro
