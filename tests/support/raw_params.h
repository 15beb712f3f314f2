// The numbers of a filled raw-decode record, shared by the tests of its
// export: every field distinct, so a value in the wrong place shows.
#pragma once

#include <cstring>

#include "DecodeParams.h"

namespace kro_test {

// Zeroes the record and fills every number; the texts stay null.
inline void FillRawNumbers(RawDecodeParams& params) {
    std::memset(&params, 0, sizeof(params));
    params.m_nRawSrcType = -3;
    for (int i = 0; i < 3; ++i) params.m_fWhitePointXYZ[i] = 0.25f + i;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) params.m_fCameraXYZ[r][c] = 10.0f * r + c + 0.5f;
    for (int i = 0; i < 4; ++i) {
        params.m_fDaylight[i] = 1.5f + i;
        params.m_fCamera[i] = -1.0f - i;
        params.m_fScale[i] = 0.125f * (i + 1);
    }
    params.m_bHalfDecode = 1;
    params.m_nLoadrawSubType = 70000;
    params.m_nInterpolateType = 2;
}

}  // namespace kro_test
