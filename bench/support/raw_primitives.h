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

// What the kernel offers for touching a whole range at once, the "floor"
// candidates: huge pages for anonymous memory, one populate call for a
// mapping (Linux 5.14 and later; elsewhere the advice fails and the pages
// fault one by one as in the raw model).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr size_t kHugePage = size_t{2} << 20;
inline size_t HugeLength(size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

// Whole huge pages, the length rounded up so that the kernel places it on a
// huge-page boundary; only the whole 2 MiB blocks of n advised when `tail`
// is false. Release with RawRelease(p, HugeLength(n)).
inline void* RawReserveHuge(size_t n, bool tail = true) {
    const size_t length = HugeLength(n);
    void* p = RawReserve(length);
    const size_t advised = tail ? length : n / kHugePage * kHugePage;
    if (p != nullptr && advised > 0) madvise(p, advised, MADV_HUGEPAGE);
    return p;
}
inline void RawPopulate(void* p, size_t n, bool write) {
    madvise(p, n, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

// How chunked storage cuts an image: whole rows, at most 262144 bytes a
// chunk, the last chunk holding what is left.
struct ChunkLayout {
    ChunkLayout(int32_t width, int32_t height, int32_t bpp)
        : rowBytes(static_cast<size_t>(width) * bpp),
          rowsPerChunk(static_cast<int32_t>(262144 / rowBytes)),
          chunks((height + rowsPerChunk - 1) / rowsPerChunk),
          height(height) {}
    int32_t Rows(int32_t i) const {
        return i == chunks - 1 ? height - rowsPerChunk * (chunks - 1) : rowsPerChunk;
    }
    size_t Bytes(int32_t i) const { return static_cast<size_t>(Rows(i)) * rowBytes; }

    size_t rowBytes;
    int32_t rowsPerChunk;
    int32_t chunks;
    int32_t height;
};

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
