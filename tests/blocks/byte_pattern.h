// Test bytes for copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kro_test {

// Bytes that are never zero and differ from their neighbours, so that a
// shifted, missing or zero-filled byte shows.
inline std::vector<uint8_t> Pattern(size_t n, unsigned seed = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) % 251 + 1);
    return bytes;
}

}  // namespace kro_test
