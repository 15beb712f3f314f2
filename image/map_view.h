// m_pMapView and m_pData are read without the lock (SwapOut's first test,
// the messages of AddRef and Release) while SwapIn and SwapOut write them
// under it, so those reads and writes are single relaxed atomic accesses to
// the plain members of the shared declaration.
#pragma once

#include <atomic>
#include <cstdint>

namespace kro {

static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
              "a pointer member can be accessed as an atomic pointer");

template <class T>
inline T* LoadRelaxedPointer(T* const* pp) {
    return reinterpret_cast<const std::atomic<T*>*>(pp)->load(std::memory_order_relaxed);
}

template <class T>
inline void StoreRelaxedPointer(T** pp, T* p) {
    reinterpret_cast<std::atomic<T*>*>(pp)->store(p, std::memory_order_relaxed);
}

inline void* LoadMapView(void* const* ppView) { return LoadRelaxedPointer(ppView); }
inline void StoreMapView(void** ppView, void* pView) { StoreRelaxedPointer(ppView, pView); }

inline uint8_t* LoadData(uint8_t* const* ppData) { return LoadRelaxedPointer(ppData); }
inline void StoreData(uint8_t** ppData, uint8_t* pData) { StoreRelaxedPointer(ppData, pData); }

}  // namespace kro
