// The library's non-throwing heap allocations. Every object, table and array
// the library owns comes from here, so a failure is a null result and the
// fault seam can fail any one of them in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/fault.h"

namespace kro {

template <typename T, typename... Args>
T* NewObject(Args&&... args) {
    if (KRO_INJECT_FAULT(fault::Op::Heap)) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

// Value-initialised: pointers null, numbers 0.
template <typename T>
T* NewArray(uint64_t nCount) {
    if (KRO_INJECT_FAULT(fault::Op::Heap)) return nullptr;
    if (nCount == 0) nCount = 1;  // a distinct, freeable block for empty tables
    if (nCount > SIZE_MAX / sizeof(T)) return nullptr;
    return new (std::nothrow) T[static_cast<size_t>(nCount)]();
}

// Uninitialised, for tables the caller fills entirely at once.
template <typename T>
T* NewTable(uint64_t nCount) {
    if (KRO_INJECT_FAULT(fault::Op::Heap)) return nullptr;
    if (nCount == 0) nCount = 1;
    if (nCount > SIZE_MAX / sizeof(T)) return nullptr;
    return new (std::nothrow) T[static_cast<size_t>(nCount)];
}

template <typename T>
void DeleteArray(T*& p) {
    delete[] p;
    p = nullptr;
}

}  // namespace kro
