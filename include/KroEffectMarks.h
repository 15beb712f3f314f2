// SPDX-License-Identifier: MIT
// The frame buffer's effect marks, one bit per step position. Only the
// library reads or writes them; a host sees just the bytes they take, which
// are those of the std::vector<bool> that the platform's usual host library
// lays out (MSVC's release library on Windows, libstdc++ elsewhere), so that
// the members behind them sit where such a host expects them.
#pragma once

#include <cstddef>
#include <cstdint>

class KroEffectMarks {
public:
    KroEffectMarks() = default;
    ~KroEffectMarks();
    KroEffectMarks(const KroEffectMarks&) = delete;
    KroEffectMarks& operator=(const KroEffectMarks&) = delete;

    size_t size() const { return m_nCount; }
    bool empty() const { return m_nCount == 0; }
    bool operator[](size_t nIndex) const { return ((m_pWords[nIndex / 64] >> (nIndex % 64)) & 1u) != 0; }

    // Grows to at least nCount marks, the new ones false. False, with the
    // marks as they were, when the storage cannot grow.
    bool Grow(size_t nCount);
    // nIndex below size().
    void Set(size_t nIndex, bool bMark);
    // Frees the storage; no marks remain.
    void Free();

private:
    uint64_t* m_pWords = nullptr;  // mark i is bit i % 64 of word i / 64
    size_t m_nCount = 0;
    size_t m_nWords = 0;
#if defined(_WIN32)
    [[maybe_unused]] size_t m_nUnused[1] = {};
#else
    [[maybe_unused]] size_t m_nUnused[2] = {};
#endif
};

#if defined(_WIN32)
static_assert(sizeof(KroEffectMarks) == 32, "MSVC's release std::vector<bool> is 32 bytes");
#else
static_assert(sizeof(KroEffectMarks) == 40, "libstdc++'s std::vector<bool> is 40 bytes");
#endif
