// The library's recursive lock (the one in every buffer's m_cs) beside a
// pthread recursive mutex: uncontended, entered again while held, and
// contended by several threads on one lock.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/os.h"
#include "raw_primitives.h"

namespace {

// The bench's main has started a thread already (support/ratio_main.cpp):
// the raw mutex is timed with its atomics, as every host has it.

// One lock of each kind for the contended cases, ready before any thread runs.
struct SharedLocks {
    SharedLocks() { kro::os::InitLock(&library); }
    KroCriticalSection library;
    kro_bench::RawRecursiveMutex raw;
};
SharedLocks g_shared;

void BM_Lock_library(benchmark::State& state) {
    KroCriticalSection lock;
    kro::os::InitLock(&lock);
    for (auto _ : state) {
        kro::os::EnterLock(&lock);
        benchmark::ClobberMemory();
        kro::os::LeaveLock(&lock);
    }
    kro::os::DeleteLock(&lock);
}

void BM_Lock_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    for (auto _ : state) {
        mutex.Lock();
        benchmark::ClobberMemory();
        mutex.Unlock();
    }
}

void BM_Reenter_library(benchmark::State& state) {
    KroCriticalSection lock;
    kro::os::InitLock(&lock);
    kro::os::EnterLock(&lock);
    for (auto _ : state) {
        kro::os::EnterLock(&lock);
        benchmark::ClobberMemory();
        kro::os::LeaveLock(&lock);
    }
    kro::os::LeaveLock(&lock);
    kro::os::DeleteLock(&lock);
}

void BM_Reenter_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    mutex.Lock();
    for (auto _ : state) {
        mutex.Lock();
        benchmark::ClobberMemory();
        mutex.Unlock();
    }
    mutex.Unlock();
}

// A short section under the lock, as a buffer's Lock holds it.
void Work() {
    int x = 0;
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(x += i);
}

void BM_Contended_library(benchmark::State& state) {
    for (auto _ : state) {
        kro::os::EnterLock(&g_shared.library);
        Work();
        kro::os::LeaveLock(&g_shared.library);
    }
}

void BM_Contended_raw(benchmark::State& state) {
    for (auto _ : state) {
        g_shared.raw.Lock();
        Work();
        g_shared.raw.Unlock();
    }
}

}  // namespace

BENCHMARK(BM_Lock_library)->Name("RawLock/library");
BENCHMARK(BM_Lock_raw)->Name("RawLock/raw");
BENCHMARK(BM_Reenter_library)->Name("RawLockReentered/library");
BENCHMARK(BM_Reenter_raw)->Name("RawLockReentered/raw");
BENCHMARK(BM_Contended_library)->Name("RawLockContended/library")->Threads(4)->UseRealTime();
BENCHMARK(BM_Contended_raw)->Name("RawLockContended/raw")->Threads(4)->UseRealTime();
