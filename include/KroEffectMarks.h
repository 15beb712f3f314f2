// SPDX-License-Identifier: MIT
// The frame buffer's effect marks, one bit per step position. Only the
// library writes them (SetEffectMark); a host may read them through its own
// declaration of the member as std::vector<bool> of the platform's usual
// host library: the bytes are that vector's representation (MSVC's release
// library on Windows, libstdc++ elsewhere), written by the library itself.
// The library allocates and frees the storage; a host never changes or
// destroys the vector.
#pragma once

#include <cstddef>
#include <cstdint>

class KroEffectMarks {
public:
    KroEffectMarks() = default;
    ~KroEffectMarks();
    KroEffectMarks(const KroEffectMarks&) = delete;
    KroEffectMarks& operator=(const KroEffectMarks&) = delete;

    size_t size() const;
    bool empty() const { return size() == 0; }
    bool operator[](size_t nIndex) const {
        return ((Words()[nIndex / kWordBits] >> (nIndex % kWordBits)) & 1u) != 0;
    }

    // Grows to at least nCount marks, the new ones false. False, with the
    // marks as they were, when the storage cannot grow.
    bool Grow(size_t nCount);
    // nIndex below size().
    void Set(size_t nIndex, bool bMark);
    // Frees the storage; no marks remain.
    void Free();

private:
#if defined(_WIN32)
    // MSVC: a std::vector<unsigned int> of the words in use (first, last,
    // end of storage), then the number of marks.
    using Word = uint32_t;
    Word* m_pFirst = nullptr;
    Word* m_pLast = nullptr;
    Word* m_pEnd = nullptr;
    size_t m_nSize = 0;
    Word* Words() const { return m_pFirst; }
#else
    // libstdc++: bit iterators to the first mark and past the last one, then
    // the end of the storage. Mark i is bit i % 64 of word i / 64.
    using Word = unsigned long;
    struct BitIterator {
        Word* m_p = nullptr;
        unsigned int m_offset = 0;
    };
    BitIterator m_start;
    BitIterator m_finish;
    Word* m_pEndOfStorage = nullptr;
    Word* Words() const { return m_start.m_p; }
#endif
    static constexpr size_t kWordBits = sizeof(Word) * 8;
    // Makes the marks nCount long over storage of nWords words at pWords.
    void Place(Word* pWords, size_t nWords, size_t nCount);
    size_t Capacity() const;
};

#if defined(_WIN32)
static_assert(sizeof(KroEffectMarks) == 32, "MSVC's release std::vector<bool> is 32 bytes");
#else
static_assert(sizeof(KroEffectMarks) == 40, "libstdc++'s std::vector<bool> is 40 bytes");
#endif
