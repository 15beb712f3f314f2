// The library's non-throwing heap allocations. Every table and array the
// library owns comes from here, so a failure is a null result and the fault
// seam can fail any one of them in tests.
//
// Arrays are sized by the host's numbers (a row table holds 8 bytes per
// row), so a request the process could not back beside what the library
// has committed is refused before it is made, as pages and sections are,
// and a zeroed array comes zero from the system (calloc) instead of being
// written: nothing is touched before the library needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/fault.h"
#include "platform/os.h"

namespace kro {

template <typename T, typename... Args>
T* NewObject(Args&&... args) {
    if (KRO_INJECT_FAULT(fault::Op::Heap)) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

// Whether nBytes, taken together, would fit in what the process may still
// commit (os::CommitFits): for requests made of several blocks, asked once
// before any is made.
inline bool HeapFits(uint64_t nBytes) { return os::CommitFits(nBytes); }

// A block of nBytes (zeroed where asked) that fits what the process may
// still commit; large blocks are charged until FreeHeapBlock, so that the
// total is held to it as pages are. Null on failure. The fault seam fails
// it where the C heap would, after the charge.
inline void* HeapBlock(uint64_t nBytes, bool bZeroed) {
    const bool injected = KRO_INJECT_FAULT(fault::Op::Heap);
    if (nBytes > SIZE_MAX) return nullptr;
    const bool charged = nBytes >= os::kChargedHeapBytes;
    if (charged ? !os::ChargeCommit(nBytes) : !os::CommitFits(nBytes)) return nullptr;
    const size_t size = static_cast<size_t>(nBytes);
    void* p = injected ? nullptr : bZeroed ? std::calloc(size, 1) : std::malloc(size);
    if (charged && (p == nullptr || !os::RecordCommit(p, nBytes))) {
        std::free(p);
        os::RefundCommit(nBytes);
        return nullptr;
    }
    return p;
}

inline void FreeHeapBlock(void* p) {
    os::ReleaseHeapCommit(p);
    std::free(p);
}

// The bytes of nCount elements of nSize bytes, or UINT64_MAX when the
// product overflows (which no heap can back).
inline uint64_t ArrayBytes(uint64_t nCount, uint64_t nSize) {
    return nSize != 0 && nCount > UINT64_MAX / nSize ? UINT64_MAX : nCount * nSize;
}

namespace detail {

template <typename T>
T* AllocateArray(uint64_t nCount, bool bZeroed) {
    static_assert(std::is_trivial<T>::value, "heap arrays hold plain values only");
    if (nCount == 0) nCount = 1;  // a distinct, freeable block for empty tables
    return static_cast<T*>(
        HeapBlock(nCount > SIZE_MAX / sizeof(T) ? UINT64_MAX : nCount * sizeof(T), bZeroed));
}

}  // namespace detail

// Zero-filled: pointers null, numbers 0.
template <typename T>
T* NewArray(uint64_t nCount) {
    return detail::AllocateArray<T>(nCount, true);
}

// Uninitialised, for tables the caller fills entirely at once.
template <typename T>
T* NewTable(uint64_t nCount) {
    return detail::AllocateArray<T>(nCount, false);
}

template <typename T>
void DeleteArray(T*& p) {
    FreeHeapBlock(p);
    p = nullptr;
}

}  // namespace kro
