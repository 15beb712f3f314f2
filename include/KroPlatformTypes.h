// SPDX-License-Identifier: MIT
// Platform types that appear in the shared class declarations.
// The host compiles these declarations too, so the lock member has the
// platform's lock type: a CRITICAL_SECTION on Windows, used as one; a
// pthread_mutex_t elsewhere, whose 40 bytes hold a recursive lock of the
// library's own (an owner, a depth and a futex word), not a pthread mutex:
// the host never touches it. Both are 40 bytes on x64, which keeps the
// members behind them at the same offsets on both platforms up to the first
// wide-character array.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
typedef CRITICAL_SECTION KroCriticalSection;
#define KRO_EXPORT extern "C" __declspec(dllexport)
#else
#include <pthread.h>
typedef pthread_mutex_t KroCriticalSection;
#define KRO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Section, view-less mapping and file handles: opaque, null when absent.
typedef void* KroHandle;

// The Python interpreter's object type, declared the way Python.h declares
// it, so that the host needs Python's headers only where it uses the export.
struct _object;
typedef struct _object PyObject;

static_assert(sizeof(KroCriticalSection) == 40, "the lock is 40 bytes on x64");
static_assert(sizeof(void*) == 8, "the library is built for 64-bit targets only");

// offsetof on classes with virtual operations is what pins the interface;
// GCC and Clang warn about it, MSVC does not.
#if defined(__GNUC__)
#define KRO_LAYOUT_CHECKS_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define KRO_LAYOUT_CHECKS_END _Pragma("GCC diagnostic pop")
#else
#define KRO_LAYOUT_CHECKS_BEGIN
#define KRO_LAYOUT_CHECKS_END
#endif
