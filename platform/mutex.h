// The library's own mutex, for its process-wide state: not recursive,
// constant-initialised (a Mutex in static storage is ready before any code
// of the library runs, and is never destroyed), never held across a call
// into the host. A pthread mutex on POSIX, a slim reader/writer lock on
// Win32. Lock and Unlock cannot fail.
//
//     Mutex g_lock;                  // static storage, nothing runs at load
//     { MutexGuard guard(g_lock); ... }
//
// Where a forked child could find the mutex held by a thread it does not
// have, the owner joins the fork walk (platform/fork.h): its prepare hook
// takes the mutex and both after-fork hooks give it back.
#pragma once

#include "KroPlatformTypes.h"  // <windows.h> or <pthread.h>

namespace kro {
namespace os {

class Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

#if defined(_WIN32)
    void Lock() { AcquireSRWLockExclusive(&m_lock); }
    bool TryLock() { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    void Unlock() { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
#else
    void Lock() { pthread_mutex_lock(&m_lock); }
    bool TryLock() { return pthread_mutex_trylock(&m_lock) == 0; }
    void Unlock() { pthread_mutex_unlock(&m_lock); }

private:
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a Mutex from its construction to the end of its scope.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~MutexGuard() { m_mutex.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace os
}  // namespace kro
