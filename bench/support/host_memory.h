// Host-side memory for the copy benchmarks: blocks of pages touched once, so
// that no run pays first-touch faults on the host's side, filled with bytes
// that do not compress (a peer may compress what it swaps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "raw_primitives.h"

namespace kro_bench {

inline void FillNoise(uint8_t* p, size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<uint8_t>(x >> (8 * (i & 7)));
}

// Owns n bytes of anonymous pages, every page written.
class HostBlock {
public:
    explicit HostBlock(size_t n, uint64_t seed = 1) : m_size(n) {
        m_data = static_cast<uint8_t*>(RawReserve(n));
        if (m_data != nullptr) FillNoise(m_data, n, seed);
    }
    ~HostBlock() {
        if (m_data != nullptr) RawRelease(m_data, m_size);
    }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size;
};

}  // namespace kro_bench
