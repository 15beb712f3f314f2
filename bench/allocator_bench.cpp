// Creating and releasing contiguous buffers, and Lock/Unlock, against the
// raw primitives they are built on.
#include <benchmark/benchmark.h>

#include <new>

#include "KroBufferAllocator.h"
#include "raw_primitives.h"

namespace {

void CreateRelease(benchmark::State& state, int32_t w, int32_t h) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        allocator->CreateImageBuffer(&buffer, w, h, 4, Contiguous);
        benchmark::DoNotOptimize(buffer);
        buffer->Release();
    }
    DeleteKroBufferAllocator(allocator);
}

// What a contiguous buffer needs at the least: the block and its row table.
void RawCreateRelease(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    for (auto _ : state) {
        auto* data = static_cast<uint8_t*>(kro_bench::RawReserve(bytes));
        auto** lines = new (std::nothrow) uint8_t*[h];
        for (int32_t r = 0; r < h; ++r) lines[r] = data + static_cast<size_t>(r) * w * 4;
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        kro_bench::RawRelease(data, bytes);
    }
}

void BM_Create4000x3000_library(benchmark::State& s) { CreateRelease(s, 4000, 3000); }
void BM_Create4000x3000_raw(benchmark::State& s) { RawCreateRelease(s, 4000, 3000); }
void BM_Create64x64_library(benchmark::State& s) { CreateRelease(s, 64, 64); }
void BM_Create64x64_raw(benchmark::State& s) { RawCreateRelease(s, 64, 64); }

void BM_LockUnlock_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous);
    void* storage;
    int32_t w, h;
    for (auto _ : state) {
        buffer->Lock(&storage, &w, &h);
        benchmark::DoNotOptimize(storage);
        buffer->Unlock();
    }
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

void BM_LockUnlock_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    void* storage = &mutex;
    for (auto _ : state) {
        mutex.Lock();
        benchmark::DoNotOptimize(storage);
        mutex.Unlock();
    }
}

}  // namespace

BENCHMARK(BM_Create4000x3000_library)->Name("Create4000x3000x4/library");
BENCHMARK(BM_Create4000x3000_raw)->Name("Create4000x3000x4/raw");
BENCHMARK(BM_Create64x64_library)->Name("Create64x64x4/library");
BENCHMARK(BM_Create64x64_raw)->Name("Create64x64x4/raw");
BENCHMARK(BM_LockUnlock_library)->Name("LockUnlock/library");
BENCHMARK(BM_LockUnlock_raw)->Name("LockUnlock/raw");
