// The library's two exported functions.
#pragma once

#include "IBufferAllocator.h"
#include "KroPlatformTypes.h"

KRO_EXPORT IBufferAllocator* CreateKroBufferAllocator();
KRO_EXPORT void DeleteKroBufferAllocator(IBufferAllocator* pAllocator);
