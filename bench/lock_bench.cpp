// Lock + Unlock of a resident buffer against a pthread recursive mutex taken
// and left around the same touch of one pixel: what the bookkeeping of holds
// and the buffer's own lock add. In the three ways a host takes a buffer:
// alone (file-mapped and in process memory), again while it holds it, and
// from four threads at once on one buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "KroBufferAllocator.h"
#include "raw_primitives.h"

namespace {

// One buffer, or the raw side's mutex and pixels, shared by the threads of
// a contended case; made before they start and ended after they stop.
struct Shared {
    IBufferAllocator* allocator = nullptr;
    IImageBuffer* buffer = nullptr;
    kro_bench::RawRecursiveMutex mutex;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * 64 * 4);
};
Shared g_shared;

IImageBuffer* MakeBuffer(IBufferAllocator* allocator, bool bMapped) {
    IImageBuffer* buffer = nullptr;
    const KroStatus made = bMapped ? allocator->CreateFileMappingImageBuffer(&buffer, 64, 64, 4, Contiguous)
                                   : allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous);
    return made == KRO_S_OK ? buffer : nullptr;
}

void LockTouchUnlock(IImageBuffer* buffer) {
    void* storage = nullptr;
    int32_t w, h;
    buffer->Lock(&storage, &w, &h);
    static_cast<volatile uint8_t*>(storage)[0] += 1;
    buffer->Unlock();
}

void MutexTouchUnlock(kro_bench::RawRecursiveMutex& mutex, std::vector<uint8_t>& pixels) {
    mutex.Lock();
    static_cast<volatile uint8_t*>(pixels.data())[0] += 1;
    mutex.Unlock();
}

template <bool kMapped, bool kReentered>
void BM_LockUnlock_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = MakeBuffer(allocator, kMapped);
    if (buffer == nullptr) {
        state.SkipWithError("no buffer");
        DeleteKroBufferAllocator(allocator);
        return;
    }
    void* storage = nullptr;
    int32_t w, h;
    if (kReentered) buffer->Lock(&storage, &w, &h);
    for (auto _ : state) LockTouchUnlock(buffer);
    if (kReentered) buffer->Unlock();
    state.SetLabel(kReentered ? "Lock + Unlock of a buffer this thread holds"
                   : kMapped  ? "resident file-mapped Lock + Unlock"
                              : "process memory Lock + Unlock");
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

template <bool kReentered>
void BM_LockUnlock_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    std::vector<uint8_t> pixels(64 * 64 * 4);
    if (kReentered) mutex.Lock();
    for (auto _ : state) MutexTouchUnlock(mutex, pixels);
    if (kReentered) mutex.Unlock();
    state.SetLabel(kReentered ? "recursive mutex held, lock + unlock" : "recursive mutex lock + unlock");
}

void MakeShared(const benchmark::State&) {
    g_shared.allocator = CreateKroBufferAllocator();
    g_shared.buffer = MakeBuffer(g_shared.allocator, false);
}

void EndShared(const benchmark::State&) {
    if (g_shared.buffer != nullptr) g_shared.buffer->Release();
    DeleteKroBufferAllocator(g_shared.allocator);
    g_shared.buffer = nullptr;
    g_shared.allocator = nullptr;
}

void BM_Contended_library(benchmark::State& state) {
    if (g_shared.buffer == nullptr) {
        state.SkipWithError("no buffer");
        return;
    }
    for (auto _ : state) LockTouchUnlock(g_shared.buffer);
    state.SetLabel("four threads, Lock + Unlock of one buffer");
}

void BM_Contended_raw(benchmark::State& state) {
    for (auto _ : state) MutexTouchUnlock(g_shared.mutex, g_shared.pixels);
    state.SetLabel("four threads, one recursive mutex");
}

}  // namespace

BENCHMARK(BM_LockUnlock_library<true, false>)->Name("LockUnlockFileMapped/library");
BENCHMARK(BM_LockUnlock_raw<false>)->Name("LockUnlockFileMapped/raw");
BENCHMARK(BM_LockUnlock_library<false, false>)->Name("LockUnlockProcessMemory/library");
BENCHMARK(BM_LockUnlock_raw<false>)->Name("LockUnlockProcessMemory/raw");
BENCHMARK(BM_LockUnlock_library<false, true>)->Name("LockUnlockReentered/library");
BENCHMARK(BM_LockUnlock_raw<true>)->Name("LockUnlockReentered/raw");
BENCHMARK(BM_Contended_library)
    ->Name("LockUnlockContended/library")
    ->Setup(MakeShared)
    ->Teardown(EndShared)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_Contended_raw)->Name("LockUnlockContended/raw")->Threads(4)->UseRealTime();
