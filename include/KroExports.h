// SPDX-License-Identifier: MIT
// The library's two exported functions, with C linkage.
#pragma once

#include "IBufferAllocator.h"
#include "KroPlatformTypes.h"

// A new allocator, or null when it cannot be allocated. Each call reads
// "EnableChunkAllocate" again; the last successful read decides for every
// allocator in the process.
KRO_EXPORT IBufferAllocator* CreateKroBufferAllocator();
// Destroys an allocator from CreateKroBufferAllocator; null does nothing.
// The buffers it made live on until their own last Release.
KRO_EXPORT void DeleteKroBufferAllocator(IBufferAllocator* pAllocator);
