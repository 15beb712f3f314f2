// The clock a frame buffer runs on.
#pragma once

#include <cstdint>

#include "CZEMGifBuffer.h"
#include "platform/os.h"

namespace kro {
namespace gif {

constexpr uint32_t kUseTickCount = 0xFFFFFFFFu;

// The host's fixed time, or the tick count while it is 0xFFFFFFFF.
inline uint32_t CurrentTime(const CZEMGifBuffer& gif) {
    const uint32_t fixed = gif.m_dwFixedTime;
    return fixed == kUseTickCount ? os::TickCount() : fixed;
}

}  // namespace gif
}  // namespace kro
