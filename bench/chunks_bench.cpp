// Chunked allocation and release of 4000 x 3000 x 4 (188 chunks and the row
// table), against 188 raw page reservations and releases of the same sizes.
#include <benchmark/benchmark.h>

#include "KroBlockBuffer.h"
#include "platform/heap.h"
#include "raw_primitives.h"

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr int kChunks = 188;
constexpr size_t kChunkBytes = 256000, kLastChunkBytes = 128000;

void BM_Chunks_library(benchmark::State& state) {
    KroBlockBuffer store;
    uint8_t** lines = nullptr;
    for (auto _ : state) {
        if (!store.AllocateChunks(kWidth, kHeight, kBpp, &lines)) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(lines);
        store.FreeChunks();
        kro::DeleteArray(lines);
    }
}

void BM_Chunks_raw(benchmark::State& state) {
    void* chunks[kChunks];
    for (auto _ : state) {
        for (int i = 0; i < kChunks; ++i)
            chunks[i] = kro_bench::RawReserve(i == kChunks - 1 ? kLastChunkBytes : kChunkBytes);
        benchmark::DoNotOptimize(chunks);
        for (int i = 0; i < kChunks; ++i)
            kro_bench::RawRelease(chunks[i], i == kChunks - 1 ? kLastChunkBytes : kChunkBytes);
    }
}

}  // namespace

BENCHMARK(BM_Chunks_library)->Name("Chunks4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_Chunks_raw)->Name("Chunks4000x3000x4/raw")->UseRealTime();
