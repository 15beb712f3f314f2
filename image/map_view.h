// m_pMapView is read once without the lock (SwapOut's first test), so its
// stores and that read are single relaxed atomic accesses to the plain
// member of the shared declaration.
#pragma once

#include <atomic>

namespace kro {

static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
              "a pointer member can be accessed as an atomic pointer");

inline void* LoadMapView(void* const* ppView) {
    return reinterpret_cast<const std::atomic<void*>*>(ppView)->load(std::memory_order_relaxed);
}

inline void StoreMapView(void** ppView, void* pView) {
    reinterpret_cast<std::atomic<void*>*>(ppView)->store(pView, std::memory_order_relaxed);
}

}  // namespace kro
