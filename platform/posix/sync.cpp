// Recursive locks: an owner-and-depth lock of the library's own in the
// 40 bytes of the shared classes' pthread_mutex_t, which the host never
// touches. A futex word (0 free, 1 held, 2 held with sleepers), the holder
// and its depth: entering again is a load and an increment; a free lock is
// one compare-exchange, leaving it one exchange (a wake only for sleepers).
// Kept over a recursive pthread mutex because the holder is named by
// pthread_self(), which a forked child's thread keeps: a buffer the forking
// thread held stays its own in the child (a pthread mutex names the holder
// by its thread id, which the child's thread does not have), and because it
// is faster where a buffer is taken alone or again (bench/lock_bench.cpp).
// ThreadSanitizer is told of every step, as of a recursive mutex.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/atomics.h"
#include "platform/os.h"

#if defined(__SANITIZE_THREAD__)
#define KRO_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KRO_TSAN_LOCKS 1
#endif
#endif
#if defined(KRO_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#endif

namespace kro {
namespace os {
namespace {

struct OwnLock {
    uint32_t state;
    uint32_t depth;   // the holder's alone
    uintptr_t owner;  // pthread_self() of the holder, 0 while free
};
static_assert(sizeof(OwnLock) <= sizeof(KroCriticalSection), "fits the shared classes' lock");
static_assert(alignof(OwnLock) <= alignof(KroCriticalSection), "aligned as the shared classes' lock");

constexpr uint32_t kFree = 0, kHeld = 1, kSleepers = 2;
// Spins before sleeping: measured in bench/sync_bench.cpp, more spins lost
// time on a loaded machine.
constexpr int kSpins = 20;

OwnLock* Own(KroCriticalSection* pLock) { return std::launder(reinterpret_cast<OwnLock*>(pLock)); }

uintptr_t Self() { return static_cast<uintptr_t>(pthread_self()); }

// What ThreadSanitizer is told; nothing in other builds.
#if defined(KRO_TSAN_LOCKS)
void Created(void* p) { __tsan_mutex_create(p, __tsan_mutex_write_reentrant); }
void Destroyed(void* p) { __tsan_mutex_destroy(p, 0); }
void BeforeLock(void* p, bool bTry) { __tsan_mutex_pre_lock(p, bTry ? __tsan_mutex_try_lock : 0); }
void AfterLock(void* p, bool bTry, bool bTaken) {
    const unsigned flags = bTry ? __tsan_mutex_try_lock : 0;
    __tsan_mutex_post_lock(p, bTaken ? flags : flags | __tsan_mutex_try_lock_failed, 0);
}
void BeforeUnlock(void* p) { __tsan_mutex_pre_unlock(p, 0); }
void AfterUnlock(void* p) { __tsan_mutex_post_unlock(p, 0); }
#else
void Created(void*) {}
void Destroyed(void*) {}
void BeforeLock(void*, bool) {}
void AfterLock(void*, bool, bool) {}
void BeforeUnlock(void*) {}
void AfterUnlock(void*) {}
#endif

void Sleep(uint32_t* pState) {
    syscall(SYS_futex, pState, FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
}

void WakeOne(uint32_t* pState) { syscall(SYS_futex, pState, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void EnterContended(OwnLock* lock) {
    // A holder's section is short: spin a little before sleeping.
    for (int i = 0; i < kSpins; ++i) {
        uint32_t expected = kFree;
        if (LoadRelaxed(&lock->state) == kFree && AtomicCompareExchange(&lock->state, &expected, kHeld))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // From here on the lock is taken as "with sleepers", so that whoever
    // leaves it wakes the next one.
    while (AtomicExchange(&lock->state, kSleepers) != kFree) Sleep(&lock->state);
}

void Take(OwnLock* lock, uintptr_t self) {
    StoreRelaxed(&lock->owner, self);
    lock->depth = 1;
}

}  // namespace

void InitLock(KroCriticalSection* pLock) {
    new (pLock) OwnLock{kFree, 0, 0};
    Created(pLock);
}

void EnterLock(KroCriticalSection* pLock) {
    OwnLock* lock = Own(pLock);
    const uintptr_t self = Self();
    BeforeLock(pLock, false);
    // Only this thread ever stores self there, so a relaxed load suffices.
    if (LoadRelaxed(&lock->owner) == self) {
        ++lock->depth;
    } else {
        uint32_t expected = kFree;
        if (!AtomicCompareExchange(&lock->state, &expected, kHeld)) EnterContended(lock);
        Take(lock, self);
    }
    AfterLock(pLock, false, true);
}

bool TryEnterLock(KroCriticalSection* pLock) {
    OwnLock* lock = Own(pLock);
    const uintptr_t self = Self();
    BeforeLock(pLock, true);
    bool taken = true;
    if (LoadRelaxed(&lock->owner) == self) {
        ++lock->depth;
    } else {
        uint32_t expected = kFree;
        taken = AtomicCompareExchange(&lock->state, &expected, kHeld);
        if (taken) Take(lock, self);
    }
    AfterLock(pLock, true, taken);
    return taken;
}

void LeaveLock(KroCriticalSection* pLock) {
    OwnLock* lock = Own(pLock);
    BeforeUnlock(pLock);
    if (--lock->depth == 0) {
        StoreRelaxed(&lock->owner, uintptr_t{0});
        if (AtomicExchange(&lock->state, kFree) == kSleepers) WakeOne(&lock->state);
    }
    AfterUnlock(pLock);
}

void DeleteLock(KroCriticalSection* pLock) {
    Destroyed(pLock);
    Own(pLock)->~OwnLock();
}

}  // namespace os
}  // namespace kro
