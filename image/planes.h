// The planar layouts by bytes per pixel.
#pragma once

#include <cstdint>

namespace kro {

// Planes of an existing plane array; 0 for a value that has no layout.
inline int PlaneCount(int32_t nBpp) {
    switch (nBpp) {
        case 3:
        case 6: return 3;
        case 4:
        case 8: return 4;
        default: return 0;
    }
}

inline int BytesPerSample(int32_t nBpp) { return (nBpp == 6 || nBpp == 8) ? 2 : 1; }

}  // namespace kro
