// The raw primitives the library is measured against.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kro_bench {

inline void* RawReserve(size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
inline void RawRelease(void* p, size_t n) { munmap(p, n); }

}  // namespace kro_bench
