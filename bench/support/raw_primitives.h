// The raw primitives the library is measured against.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kro_bench {

inline void* RawReserve(size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
inline void RawRelease(void* p, size_t n) { munmap(p, n); }

// A recursive mutex, the kind of lock every buffer holds.
class RawRecursiveMutex {
public:
    RawRecursiveMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~RawRecursiveMutex() { pthread_mutex_destroy(&m_mutex); }
    RawRecursiveMutex(const RawRecursiveMutex&) = delete;
    RawRecursiveMutex& operator=(const RawRecursiveMutex&) = delete;
    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

}  // namespace kro_bench
