// SPDX-License-Identifier: MIT
// Umbrella header for hosts of KroBufferAllocator. Start at KroExports.h
// (the two exports), then IBufferAllocator.h and IImageBuffer.h.
#pragma once

#include "CZEMGifBuffer.h"
#include "CZEMImageBuffer.h"
#include "DecodeParams.h"
#include "IBufferAllocator.h"
#include "IEncodeBuffer.h"
#include "IImageBuffer.h"
#include "ITraceSink.h"
#include "KroBlockBuffer.h"
#include "KroBufferAllocatorVersion.h"
#include "KroEffectMarks.h"
#include "KroExports.h"
#include "KroStatus.h"
