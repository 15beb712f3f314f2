// The effect marks' storage.
#include <cstring>
#include <new>

#include "KroEffectMarks.h"

KroEffectMarks::~KroEffectMarks() { Free(); }

bool KroEffectMarks::Grow(size_t nCount) {
    if (nCount <= m_nCount) return true;
    const size_t needed = (nCount + 63) / 64;
    if (needed > m_nWords) {
        // Doubling keeps a run of growing marks linear, as a vector's would.
        const size_t words = needed > 2 * m_nWords ? needed : 2 * m_nWords;
        uint64_t* grown = new (std::nothrow) uint64_t[words]();
        if (grown == nullptr) return false;
        if (m_pWords != nullptr) std::memcpy(grown, m_pWords, m_nWords * sizeof(uint64_t));
        delete[] m_pWords;
        m_pWords = grown;
        m_nWords = words;
    }
    // Bits beyond the old count are zero: new words are, and Set never
    // writes beyond the count.
    m_nCount = nCount;
    return true;
}

void KroEffectMarks::Set(size_t nIndex, bool bMark) {
    const uint64_t bit = uint64_t{1} << (nIndex % 64);
    if (bMark)
        m_pWords[nIndex / 64] |= bit;
    else
        m_pWords[nIndex / 64] &= ~bit;
}

void KroEffectMarks::Free() {
    delete[] m_pWords;
    m_pWords = nullptr;
    m_nCount = 0;
    m_nWords = 0;
}
