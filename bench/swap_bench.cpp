// A swap cycle of a file-mapped buffer (AddRef, Release to 1, Lock, Unlock)
// against the primitives it needs: flush and unmap, map, commit (nothing on
// POSIX: the section's pages exist once it is sized) and the row table.
// 8000 x 6000 has four times the pixels and twice the rows of 4000 x 3000,
// 16000 x 3000 four times the pixels and the same rows: no pixel is copied,
// so the cost follows the rows.
#include <benchmark/benchmark.h>

#include "KroBufferAllocator.h"
#include "raw_sections.h"

namespace {

void SwapCycle(benchmark::State& state, int32_t w, int32_t h) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    if (allocator->CreateFileMappingImageBuffer(&buffer, w, h, 4, Contiguous) != KRO_S_OK) {
        state.SkipWithError("no file-mapped buffer");
        DeleteKroBufferAllocator(allocator);
        return;
    }
    void* storage = nullptr;
    int32_t lw, lh;
    for (auto _ : state) {
        buffer->AddRef();
        buffer->Release();  // leaves 1: swapped out
        buffer->Lock(&storage, &lw, &lh);  // swapped in
        benchmark::DoNotOptimize(storage);
        buffer->Unlock();
    }
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

void RawSwapCycle(benchmark::State& state, int32_t w, int32_t h) {
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    const size_t bytes = rowBytes * static_cast<size_t>(h);
    const int fd = kro_bench::RawSection("raw-swap", bytes);
    uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, bytes) : nullptr;
    if (view == nullptr) {
        state.SkipWithError("no section");
        return;
    }
    uint8_t** lines = kro_bench::RawRowTable(view, h, rowBytes);
    for (auto _ : state) {
        kro_bench::RawUnmap(view, bytes);
        delete[] lines;
        view = kro_bench::RawMap(fd, bytes);
        lines = kro_bench::RawRowTable(view, h, rowBytes);
        benchmark::DoNotOptimize(lines);
    }
    delete[] lines;
    munmap(view, bytes);
    close(fd);
}

void BM_Swap4000x3000_library(benchmark::State& s) { SwapCycle(s, 4000, 3000); }
void BM_Swap4000x3000_raw(benchmark::State& s) { RawSwapCycle(s, 4000, 3000); }
void BM_Swap8000x6000_library(benchmark::State& s) { SwapCycle(s, 8000, 6000); }
void BM_Swap8000x6000_raw(benchmark::State& s) { RawSwapCycle(s, 8000, 6000); }
void BM_Swap16000x3000_library(benchmark::State& s) { SwapCycle(s, 16000, 3000); }
void BM_Swap16000x3000_raw(benchmark::State& s) { RawSwapCycle(s, 16000, 3000); }

}  // namespace

BENCHMARK(BM_Swap4000x3000_library)->Name("SwapCycle4000x3000x4/library");
BENCHMARK(BM_Swap4000x3000_raw)->Name("SwapCycle4000x3000x4/raw");
BENCHMARK(BM_Swap8000x6000_library)->Name("SwapCycle8000x6000x4/library");
BENCHMARK(BM_Swap8000x6000_raw)->Name("SwapCycle8000x6000x4/raw");
BENCHMARK(BM_Swap16000x3000_library)->Name("SwapCycle16000x3000x4/library");
BENCHMARK(BM_Swap16000x3000_raw)->Name("SwapCycle16000x3000x4/raw");
