// Shared pieces of the libFuzzer targets: reading the fuzzer's bytes as a
// stream of small decisions, and a library set up as a host would meet it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kro_fuzz {

// The input as a stream; past its end every read answers 0.
class Input {
public:
    Input(const uint8_t* pData, size_t nSize) : m_p(pData), m_n(nSize) {}
    bool Empty() const { return m_n == 0; }
    uint8_t Byte() {
        if (m_n == 0) return 0;
        --m_n;
        return *m_p++;
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
    // 0 to nCount - 1.
    uint32_t Below(uint32_t nCount) { return nCount == 0 ? 0 : (nCount <= 256 ? Byte() : U32()) % nCount; }
    bool Flag() { return (Byte() & 1) != 0; }

private:
    const uint8_t* m_p;
    size_t m_n;
};

// Chunking on (through a .reg file named by KRO_REGISTRY_FILE, as the test
// fixtures do) and messages off; done once, before the first allocator.
void SetUpLibrary();

// Aborts the run with a message: libFuzzer reports it as a crash.
[[noreturn]] void Fail(const char* pszWhat, long long nA = 0, long long nB = 0);
#define KRO_FUZZ_CHECK(cond, a, b)                      \
    do {                                                \
        if (!(cond)) ::kro_fuzz::Fail(#cond, (a), (b)); \
    } while (0)

}  // namespace kro_fuzz
