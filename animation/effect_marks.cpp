// The effect marks' storage, in the layout of the host's std::vector<bool>
// (KroEffectMarks.h). The storage comes from the global operator new, as the
// vector's own would on a host sharing the C++ runtime.
#include "KroEffectMarks.h"

#include <cstring>
#include <new>

#include "platform/heap.h"

KroEffectMarks::~KroEffectMarks() { Free(); }

#if defined(_WIN32)

size_t KroEffectMarks::size() const { return m_nSize; }
size_t KroEffectMarks::Capacity() const { return static_cast<size_t>(m_pEnd - m_pFirst); }

// The word vector holds exactly the words the marks need, as resize leaves it.
void KroEffectMarks::Place(Word* pWords, size_t nWords, size_t nCount) {
    m_pFirst = pWords;
    m_pLast = pWords == nullptr ? nullptr : pWords + (nCount + kWordBits - 1) / kWordBits;
    m_pEnd = pWords == nullptr ? nullptr : pWords + nWords;
    m_nSize = nCount;
}

#else

size_t KroEffectMarks::size() const {
    return static_cast<size_t>(m_finish.m_p - m_start.m_p) * kWordBits + m_finish.m_offset;
}
size_t KroEffectMarks::Capacity() const { return static_cast<size_t>(m_pEndOfStorage - m_start.m_p); }

void KroEffectMarks::Place(Word* pWords, size_t nWords, size_t nCount) {
    m_start.m_p = pWords;
    m_start.m_offset = 0;
    m_finish.m_p = pWords == nullptr ? nullptr : pWords + nCount / kWordBits;
    m_finish.m_offset = static_cast<unsigned int>(nCount % kWordBits);
    m_pEndOfStorage = pWords == nullptr ? nullptr : pWords + nWords;
}

#endif

bool KroEffectMarks::Grow(size_t nCount) {
    const size_t count = size();
    if (nCount <= count) return true;
    const size_t needed = (nCount + kWordBits - 1) / kWordBits;
    const size_t capacity = Capacity();
    Word* words = Words();
    size_t wordCount = capacity;
    if (needed > capacity) {
        // Doubling keeps a run of growing marks linear, as a vector's would.
        wordCount = needed > 2 * capacity ? needed : 2 * capacity;
        // Held to the limit of every other storage the host sizes: a mark
        // near INT32_MAX asks for 256 MiB.
        if (!kro::HeapFits(kro::ArrayBytes(wordCount, sizeof(Word)))) return false;
        auto* grown = static_cast<Word*>(::operator new(wordCount * sizeof(Word), std::nothrow));
        if (grown == nullptr) return false;
        std::memset(grown, 0, wordCount * sizeof(Word));
        if (words != nullptr) std::memcpy(grown, words, capacity * sizeof(Word));
        ::operator delete(words);
        words = grown;
    }
    // Bits beyond the old count are zero: new words are, and Set never
    // writes beyond the count.
    Place(words, wordCount, nCount);
    return true;
}

void KroEffectMarks::Set(size_t nIndex, bool bMark) {
    const Word bit = Word{1} << (nIndex % kWordBits);
    if (bMark)
        Words()[nIndex / kWordBits] |= bit;
    else
        Words()[nIndex / kWordBits] &= static_cast<Word>(~bit);
}

void KroEffectMarks::Free() {
    ::operator delete(Words());
    Place(nullptr, 0, 0);
}
