// Lock + Unlock of a resident buffer, file-mapped and in process memory,
// against a pthread-style recursive mutex taken and left around the same
// touch of one pixel: what the bookkeeping of holds adds to the lock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "KroBufferAllocator.h"
#include "raw_primitives.h"

namespace {

template <bool kMapped>
void BM_LockUnlock_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    const KroStatus made = kMapped ? allocator->CreateFileMappingImageBuffer(&buffer, 64, 64, 4, Contiguous)
                                   : allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous);
    if (made != KRO_S_OK) {
        state.SkipWithError("no buffer");
        DeleteKroBufferAllocator(allocator);
        return;
    }
    void* storage = nullptr;
    int32_t w, h;
    for (auto _ : state) {
        buffer->Lock(&storage, &w, &h);
        static_cast<volatile uint8_t*>(storage)[0] += 1;
        buffer->Unlock();
    }
    state.SetLabel(kMapped ? "resident file-mapped Lock + Unlock" : "process memory Lock + Unlock");
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

void BM_LockUnlock_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    std::vector<uint8_t> pixels(64 * 64 * 4);
    for (auto _ : state) {
        mutex.Lock();
        static_cast<volatile uint8_t*>(pixels.data())[0] += 1;
        mutex.Unlock();
    }
    state.SetLabel("recursive mutex lock + unlock");
}

}  // namespace

BENCHMARK(BM_LockUnlock_library<true>)->Name("LockUnlockFileMapped/library");
BENCHMARK(BM_LockUnlock_raw)->Name("LockUnlockFileMapped/raw");
BENCHMARK(BM_LockUnlock_library<false>)->Name("LockUnlockProcessMemory/library");
BENCHMARK(BM_LockUnlock_raw)->Name("LockUnlockProcessMemory/raw");
