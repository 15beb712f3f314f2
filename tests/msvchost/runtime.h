// What a program without a C runtime needs: output, checks and the few
// functions the compiler calls by itself (runtime.cpp).
#pragma once

#include "win32_min.h"

extern "C" void* memcpy(void* pDest, const void* pSrc, SIZE_T n);
extern "C" void* memset(void* pDest, int value, SIZE_T n);
extern "C" int memcmp(const void* a, const void* b, SIZE_T n);

namespace host {

void Print(const char* text);
void PrintNumber(long long value);
SIZE_T Length(const char* text);
SIZE_T WideLength(const wchar_t* text);
bool StartsWith(const wchar_t* text, const wchar_t* prefix);
bool Contains(const wchar_t* text, const wchar_t* part);
bool Contains(const char* text, const char* part);

extern int g_failures;
void Fail(const char* file, int line, const char* what, long long a, long long b);

}  // namespace host

#define CHECK(cond)                                                 \
    do {                                                            \
        if (!(cond)) ::host::Fail(__FILE__, __LINE__, #cond, 0, 0); \
    } while (0)
#define CHECK_EQ(a, b)                                                            \
    do {                                                                          \
        const long long va_ = (long long)(a), vb_ = (long long)(b);               \
        if (va_ != vb_) ::host::Fail(__FILE__, __LINE__, #a " == " #b, va_, vb_); \
    } while (0)
// Stops here: what follows would only crash.
#define REQUIRE(cond)                                                   \
    do {                                                                \
        if (!(cond)) {                                                  \
            ::host::Fail(__FILE__, __LINE__, "required: " #cond, 0, 0); \
            ExitProcess(1);                                             \
        }                                                               \
    } while (0)

// The program's own entry, called by the runtime's entry point; its result
// is the exit status.
int HostMain();
