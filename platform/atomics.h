// Atomic access to plain objects, header-only and inline: the members of the
// shared class declarations (whose types the host sees, so they cannot be
// std::atomic) and the library's own process-wide state alike, so that the
// whole library has one way to share memory between threads.
//
// - T is an integer, bool or pointer of 1, 4 or 8 bytes, naturally aligned.
// - Relaxed: a single load or store, no ordering. Acquire/Release: the
//   usual pairing. The Atomic* functions are sequentially consistent, and
//   every read-modify-write is a full barrier.
// - GCC and Clang (mingw-w64 included) use the __atomic builtins, which
//   ThreadSanitizer understands. MSVC targets x64 only: an aligned volatile
//   access of up to 8 bytes is one plain load or store and x64 orders loads
//   and stores as acquire and release, so a compiler barrier is all that
//   ordering needs; a sequentially consistent store is an exchange.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// KRO_ATOMICS_MSVC_HALF picks the MSVC half under clang's MSVC target too,
// so that CI compiles and runs it without MSVC.
#if defined(KRO_ATOMICS_MSVC_HALF) || (!defined(__GNUC__) && !defined(__clang__))
#if defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#define KRO_ATOMICS_MSVC 1
#else
#error "atomics: GCC, Clang or MSVC for x64"
#endif
#endif

namespace kro {
namespace atomics {

template <typename T>
struct Plain {
    static_assert(std::is_integral<T>::value || std::is_pointer<T>::value,
                  "atomic access to integers, bools and pointers");
    static_assert(sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8, "atomic access to 1, 4 or 8 bytes");
    using Type = T;
};
// The value parameters take the object's type, so that 0 or nullptr fit.
template <typename T>
using Value = typename Plain<T>::Type;

#if defined(KRO_ATOMICS_MSVC)
template <typename To, typename From>
inline To BitCast(From value) {
    static_assert(sizeof(To) == sizeof(From), "same width");
    To to;
    std::memcpy(&to, &value, sizeof(to));
    return to;
}

template <typename T>
inline T Exchange(T* p, T value) {
    if constexpr (sizeof(T) == 1)
        return BitCast<T>(_InterlockedExchange8(reinterpret_cast<volatile char*>(p), BitCast<char>(value)));
    else if constexpr (sizeof(T) == 4)
        return BitCast<T>(_InterlockedExchange(reinterpret_cast<volatile long*>(p), BitCast<long>(value)));
    else
        return BitCast<T>(
            _InterlockedExchange64(reinterpret_cast<volatile __int64*>(p), BitCast<__int64>(value)));
}

template <typename T>
inline T CompareExchange(T* p, T expected, T desired) {
    if constexpr (sizeof(T) == 1)
        return BitCast<T>(_InterlockedCompareExchange8(reinterpret_cast<volatile char*>(p),
                                                       BitCast<char>(desired), BitCast<char>(expected)));
    else if constexpr (sizeof(T) == 4)
        return BitCast<T>(_InterlockedCompareExchange(reinterpret_cast<volatile long*>(p),
                                                      BitCast<long>(desired), BitCast<long>(expected)));
    else
        return BitCast<T>(_InterlockedCompareExchange64(
            reinterpret_cast<volatile __int64*>(p), BitCast<__int64>(desired), BitCast<__int64>(expected)));
}

template <typename T>
inline T Add(T* p, T delta) {
    static_assert(std::is_integral<T>::value && sizeof(T) >= 4, "counters of 4 or 8 bytes");
    if constexpr (sizeof(T) == 4)
        return static_cast<T>(
            _InterlockedExchangeAdd(reinterpret_cast<volatile long*>(p), static_cast<long>(delta)) + delta);
    else
        return static_cast<T>(
            _InterlockedExchangeAdd64(reinterpret_cast<volatile __int64*>(p), static_cast<__int64>(delta)) +
            delta);
}
#endif

}  // namespace atomics

#if !defined(KRO_ATOMICS_MSVC)

template <typename T>
inline atomics::Value<T> LoadRelaxed(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline void StoreRelaxed(T* p, atomics::Value<T> value) {
    __atomic_store_n(p, value, __ATOMIC_RELAXED);
}
template <typename T>
inline atomics::Value<T> LoadAcquire(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void StoreRelease(T* p, atomics::Value<T> value) {
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
template <typename T>
inline atomics::Value<T> AtomicLoad(const T* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void AtomicStore(T* p, atomics::Value<T> value) {
    __atomic_store_n(p, value, __ATOMIC_SEQ_CST);
}
// The value found before.
template <typename T>
inline T AtomicExchange(T* p, atomics::Value<T> value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
// Stores desired if *p still equals *pExpected and returns true; otherwise
// writes the value found to *pExpected and returns false.
template <typename T>
inline bool AtomicCompareExchange(T* p, T* pExpected, atomics::Value<T> desired) {
    return __atomic_compare_exchange_n(p, pExpected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// The new value.
template <typename T>
inline T AtomicAdd(T* p, atomics::Value<T> delta) {
    return __atomic_add_fetch(p, delta, __ATOMIC_SEQ_CST);
}

#else

template <typename T>
inline atomics::Value<T> LoadRelaxed(const T* p) {
    return *static_cast<const volatile atomics::Value<T>*>(p);
}
template <typename T>
inline void StoreRelaxed(T* p, atomics::Value<T> value) {
    *static_cast<volatile T*>(p) = value;
}
template <typename T>
inline atomics::Value<T> LoadAcquire(const T* p) {
    const T value = *static_cast<const volatile atomics::Value<T>*>(p);
    _ReadWriteBarrier();
    return value;
}
template <typename T>
inline void StoreRelease(T* p, atomics::Value<T> value) {
    _ReadWriteBarrier();
    *static_cast<volatile T*>(p) = value;
}
template <typename T>
inline atomics::Value<T> AtomicLoad(const T* p) {
    return LoadAcquire(p);
}
template <typename T>
inline void AtomicStore(T* p, atomics::Value<T> value) {
    atomics::Exchange(p, value);
}
template <typename T>
inline T AtomicExchange(T* p, atomics::Value<T> value) {
    return atomics::Exchange(p, value);
}
template <typename T>
inline bool AtomicCompareExchange(T* p, T* pExpected, atomics::Value<T> desired) {
    const T found = atomics::CompareExchange(p, *pExpected, desired);
    if (found == *pExpected) return true;
    *pExpected = found;
    return false;
}
template <typename T>
inline T AtomicAdd(T* p, atomics::Value<T> delta) {
    return atomics::Add(p, delta);
}

#endif

template <typename T>
inline T AtomicIncrement(T* p) {
    return AtomicAdd(p, 1);
}
template <typename T>
inline T AtomicDecrement(T* p) {
    return AtomicAdd(p, static_cast<T>(-1));
}

}  // namespace kro
