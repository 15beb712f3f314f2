/*
 * Replaces the global operator new and delete with malloc and free, and fails one chosen
 * allocation. FailNthNew arms a countdown that all threads share. Each form of new steps it down
 * through ShouldFail before it reaches the heap, and the delete forms leave it alone.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> g_countdown{0};

bool ShouldFail() {
    int n = g_countdown.load(std::memory_order_relaxed);
    // A lost exchange reloads n, so each allocation takes a step of its own. Armed with 2, the
    // first call moves 2 to 1 and passes, the second moves 1 to 0 and fails.
    while (n > 0) {
        if (g_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
    }
    return false;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) throw std::bad_alloc();
    // malloc(0) may answer null, which would look like a failure.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateNoThrow(std::size_t size) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

}  // namespace

namespace kro_test {
void FailNthNew(int n) { g_countdown.store(n, std::memory_order_relaxed); }
}  // namespace kro_test

// Every unaligned form, so that each block is freed by the form that matches
// its allocation.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
