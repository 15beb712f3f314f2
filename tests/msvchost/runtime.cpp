// The entry point, output and the functions the compiler may call on its
// own, for programs linked with no C runtime.
#include "runtime.h"

extern "C" void* memcpy(void* pDest, const void* pSrc, SIZE_T n) {
    auto* d = static_cast<unsigned char*>(pDest);
    const auto* s = static_cast<const unsigned char*>(pSrc);
    while (n-- > 0) *d++ = *s++;
    return pDest;
}

extern "C" void* memset(void* pDest, int value, SIZE_T n) {
    auto* d = static_cast<unsigned char*>(pDest);
    while (n-- > 0) *d++ = static_cast<unsigned char>(value);
    return pDest;
}

extern "C" int memcmp(const void* a, const void* b, SIZE_T n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

// A call of a pure virtual function: only a broken vftable gets here.
extern "C" int _purecall() {
    host::Print("pure virtual function called\n");
    ExitProcess(3);
}

// MSVC's floating-point marker: the linker looks for it when a program
// uses floating point.
extern "C" int _fltused = 0;

// The destructors of the interfaces name it; the library's deleting
// destructors free the objects, never the host's.
void operator delete(void*, SIZE_T) noexcept {
    host::Print("the host's operator delete was called\n");
    ExitProcess(3);
}
void operator delete(void*) noexcept {
    host::Print("the host's operator delete was called\n");
    ExitProcess(3);
}

namespace host {

int g_failures = 0;

SIZE_T Length(const char* text) {
    SIZE_T n = 0;
    while (text[n] != 0) ++n;
    return n;
}

SIZE_T WideLength(const wchar_t* text) {
    SIZE_T n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

bool Contains(const wchar_t* text, const wchar_t* part) {
    for (; *text != 0; ++text)
        if (StartsWith(text, part)) return true;
    return *part == 0;
}

bool Contains(const char* text, const char* part) {
    const SIZE_T n = Length(part);
    for (; *text != 0; ++text)
        if (memcmp(text, part, n) == 0) return true;
    return n == 0;
}

void Print(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, static_cast<DWORD>(Length(text)), &written, nullptr);
}

void PrintNumber(long long value) {
    char digits[24];
    int i = 23;
    digits[i] = 0;
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) digits[--i] = '-';
    Print(digits + i);
}

void Fail(const char* file, int line, const char* what, long long a, long long b) {
    ++g_failures;
    Print(file);
    Print(":");
    PrintNumber(line);
    Print(": check failed: ");
    Print(what);
    if (a != b) {
        Print(" (");
        PrintNumber(a);
        Print(" != ");
        PrintNumber(b);
        Print(")");
    }
    Print("\n");
}

}  // namespace host

extern "C" void HostEntry() { ExitProcess(static_cast<unsigned int>(HostMain())); }
