// SPDX-License-Identifier: MIT
// The two decode-parameter records. The host builds records of these types
// and passes them in, so field order and widths are part of the interface.
// The setters copy them (the texts of RawDecodeParams too, m_n*Length bytes
// each): the host keeps and frees its own.
// The library reads a host's sequences as their first, last and end pointers;
// an MSVC host passes records built with the release runtime (its debug
// runtime puts a fourth pointer in front of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KroPlatformTypes.h"

struct DecodeInfo {
    int32_t m_nInfoA = 0;
    int32_t m_nInfoB = 0;
    bool m_bDecodeFlag = true;
    int32_t m_nInfoC = 0;
    int64_t m_llInfoD = 0;
    int64_t m_llInfoE = 0;
    double m_dInfoF = 0.0;
    std::vector<int64_t> m_vecListA;
    std::vector<int64_t> m_vecListB;
    std::vector<int64_t> m_vecListC;
    int32_t m_nDecodeValue = 1;
    int64_t m_aTriple[3] = {0, 0, 0};
    int64_t m_aMatrix[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

struct RawDecodeParams {
    int32_t m_nRawSrcType;
    float m_fWhitePointXYZ[3];
    float m_fCameraXYZ[4][3];
    float m_fDaylight[4];
    float m_fCamera[4];
    float m_fScale[4];
    uint8_t m_bHalfDecode;
    int32_t m_nLoadrawSubType;
    int32_t m_nInterpolateType;
    uint8_t* m_pMake;
    int32_t m_nMakeLength;
    uint8_t* m_pModel;
    int32_t m_nModelLength;
    uint8_t* m_pLoadrawType;
    int32_t m_nLoadrawTypeLength;
};

KRO_LAYOUT_CHECKS_BEGIN
static_assert(offsetof(DecodeInfo, m_nInfoB) == 4, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_bDecodeFlag) == 8, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_nInfoC) == 12, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_llInfoD) == 16, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_llInfoE) == 24, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_dInfoF) == 32, "DecodeInfo layout");
// A sequence is its first, last and end-of-storage pointers, in that order,
// in MSVC's release library, libstdc++ and libc++ alike; the same figures
// hold in both builds.
static_assert(sizeof(std::vector<int64_t>) == 24, "a sequence is three pointers");
static_assert(offsetof(DecodeInfo, m_nInfoA) == 0, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_vecListA) == 40, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_vecListB) == 64, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_vecListC) == 88, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_nDecodeValue) == 112, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_aTriple) == 120, "DecodeInfo layout");
static_assert(offsetof(DecodeInfo, m_aMatrix) == 144, "DecodeInfo layout");
static_assert(sizeof(DecodeInfo) == 216, "DecodeInfo layout");

static_assert(offsetof(RawDecodeParams, m_nRawSrcType) == 0, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_fWhitePointXYZ) == 4, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_fCameraXYZ) == 16, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_fDaylight) == 64, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_fCamera) == 80, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_fScale) == 96, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_bHalfDecode) == 112, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_nLoadrawSubType) == 116, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_nInterpolateType) == 120, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_pMake) == 128, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_nMakeLength) == 136, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_pModel) == 144, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_nModelLength) == 152, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_pLoadrawType) == 160, "RawDecodeParams layout");
static_assert(offsetof(RawDecodeParams, m_nLoadrawTypeLength) == 168, "RawDecodeParams layout");
static_assert(sizeof(RawDecodeParams) == 176, "RawDecodeParams layout");
KRO_LAYOUT_CHECKS_END
