// SPDX-License-Identifier: MIT
// Status codes of the allocator's operations (Windows result-code form) and
// the storage kinds of an image buffer.
#pragma once

#include <cstdint>

typedef int32_t KroStatus;

#define KRO_S_OK ((KroStatus)0)
// The buffer or its storage cannot be created; null is handed out.
#define BUFFER_E_CREATE_FAILED ((KroStatus)0x82000002u)
// A null out-pointer, buffer or host memory, or a copy that cannot be made.
#ifndef E_POINTER
#define E_POINTER ((KroStatus)0x80004003u)
#endif

// Where an image buffer's pixels are, and so what Lock hands out
// (IImageBuffer.h). The allocator may grant another kind than the one asked.
enum StorageKind : int32_t {
    Contiguous = 0,
    Chunked = 1,
    Planar = 2,
};

static_assert(sizeof(StorageKind) == 4, "StorageKind is an int32");
