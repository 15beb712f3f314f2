/*
 * Replaces the global operator new and delete with forms over malloc and free that a test can make
 * refuse. Every form of new goes through AllocateNoThrow, which asks ShouldFail before it touches
 * the heap; the throwing forms then turn a null into std::bad_alloc. The countdown, the fail-all
 * switch and the tally of refusals are process-wide atomics, so an allocation on any thread can
 * use up a step.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> g_countdown{0};
std::atomic<bool> g_failAll{false};
std::atomic<int> g_refused{0};

bool ShouldFail() {
    bool fail = g_failAll.load(std::memory_order_relaxed);
    // While the fail-all switch is on the loop is skipped, so an armed countdown keeps its value
    // for later.
    int n = g_countdown.load(std::memory_order_relaxed);
    // One step of the countdown per allocation.
    while (!fail && n > 0) {
        // A failed exchange reloads n, so the loop goes on from the value another thread left.
        // Armed with 2, the first allocation stores 1 and passes, the second stores 0 and fails,
        // and later ones pass.
        if (g_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            fail = n == 1;
            break;
        }
    }
    if (fail) g_refused.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

void* AllocateNoThrow(std::size_t size) noexcept {
    if (ShouldFail()) return nullptr;
    // malloc(0) may answer null, which Allocate would take for a failure.
    return std::malloc(size != 0 ? size : 1);
}

void* Allocate(std::size_t size) {
    void* p = AllocateNoThrow(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace kro_test {

void FailNthNew(int n) { g_countdown.store(n, std::memory_order_relaxed); }
FailingNew::FailingNew() { g_failAll.store(true); }
FailingNew::~FailingNew() { g_failAll.store(false); }
int RefusedAllocations() { return g_refused.load(); }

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
