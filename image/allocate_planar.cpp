// Allocate: the planar branch. Until planar storage lands the branch refuses.
#include "CZEMImageBuffer.h"

bool CZEMImageBuffer::AllocatePlanar(int32_t, int32_t, int32_t) { return false; }
