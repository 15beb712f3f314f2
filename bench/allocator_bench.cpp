// Creating and releasing contiguous buffers, and Lock/Unlock, against the
// raw primitives they are built on. A create and release touches no page;
// its twin, the first fill, writes every page of the new buffer as a host
// does when it decodes into it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "KroBufferAllocator.h"
#include "host_memory.h"
#include "raw_primitives.h"

namespace {

// Times a library operation and a hand-written model of it as separate benchmarks, so that the gap
// between two results is what the library adds. The library cases make one allocator before the
// timed loop and delete it after, which leaves the buffer's own life as the measured work. Small
// fixed-size wrappers feed the registration macros, while the larger first fills are registered by
// a lambda that runs during static initialisation. Google Benchmark then calls the registered
// functions from main.
void CreateRelease(benchmark::State& state, int32_t w, int32_t h) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        allocator->CreateImageBuffer(&buffer, w, h, 4, Contiguous);
        benchmark::DoNotOptimize(buffer);
        buffer->Release();
    }
    state.SetLabel("CreateImageBuffer + Release");
    DeleteKroBufferAllocator(allocator);
}

// What a contiguous buffer needs at the least: the block and its row table.
void RawCreateRelease(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    for (auto _ : state) {
        auto* data = static_cast<uint8_t*>(kro_bench::RawReserve(bytes));
        auto** lines = new (std::nothrow) uint8_t*[h];
        // Only addresses are computed, so the block's own pages stay untouched and just the table
        // is written. With w = 4000 a row takes 16,000 bytes, so row 1 starts at 16,000 and row
        // 2999 at 47,984,000.
        for (int32_t r = 0; r < h; ++r) lines[r] = data + static_cast<size_t>(r) * w * 4;
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        kro_bench::RawRelease(data, bytes);
    }
    state.SetLabel("mmap + row table + munmap");
}

// The cast comes first so that the whole product is computed in size_t, not in 32 bits. 64 x 64
// gives 16,384 bytes and 4000 x 3000 gives 48,000,000.
size_t Bytes(int32_t w, int32_t h) { return static_cast<size_t>(w) * h * 4; }

// A new buffer each time, filled whole through CopyImageData, released.
void FirstFill(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = Bytes(w, h);
    // The source is made once, outside the loop, so its allocation is not timed. A failure is
    // picked up by the test inside the loop, which reports it as a skipped benchmark.
    kro_bench::HostBlock host(bytes);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        // The host test stands first: without a source block no buffer is created, so leaving the
        // loop has nothing to release.
        if (!host || allocator->CreateImageBuffer(&buffer, w, h, 4, Contiguous) != KRO_S_OK) {
            state.SkipWithError("no buffer");
            break;
        }
        // The last argument gives the direction: false copies from the host block into the buffer.
        if (allocator->CopyImageData(&buffer, host.data(), 0, bytes, false) != KRO_S_OK)
            state.SkipWithError("copy refused");
        buffer->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("CreateImageBuffer + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

// The same pages touched the same way: new pages, their row table, memcpy.
enum class Pages { Small, Huge, HugeBlocks, HugePopulated };

const char* PagesLabel(Pages pages) {
    switch (pages) {
        case Pages::Huge: return "mmap + madvise(MADV_HUGEPAGE) + row table + memcpy + munmap";
        case Pages::HugeBlocks:
            return "mmap + madvise(MADV_HUGEPAGE) of the whole 2 MiB blocks + row table + memcpy + munmap";
        case Pages::HugePopulated:
            return "mmap + madvise(MADV_HUGEPAGE) + madvise(MADV_POPULATE_WRITE) + row table + memcpy + "
                   "munmap";
        default: return "mmap + row table + memcpy + munmap";
    }
}

// The reservation, the optional populate call and the release depend on the page kind. The row
// table and the copy are the same for each, so differences between kinds come from how the pages
// are obtained.
void RawFirstFill(benchmark::State& state, int32_t w, int32_t h, Pages pages = Pages::Small) {
    const size_t bytes = Bytes(w, h);
    // The huge kinds reserve by a length of their own, which is kept because the release at the
    // end of the iteration has to unmap that length and not just the image's bytes.
    const size_t length = pages == Pages::Small ? bytes : kro_bench::HugeLength(bytes);
    kro_bench::HostBlock host(bytes);
    for (auto _ : state) {
        auto* data = static_cast<uint8_t*>(
            pages == Pages::Small ? kro_bench::RawReserve(bytes)
                                  : kro_bench::RawReserveHuge(bytes, pages != Pages::HugeBlocks));
        auto** lines = new (std::nothrow) uint8_t*[h];
        if (data == nullptr || lines == nullptr || !host) {
            state.SkipWithError("allocation failed");
            break;
        }
        // This has to come between the reservation and the memcpy: the pages are then brought in
        // by one call instead of by faults during the copy.
        if (pages == Pages::HugePopulated) kro_bench::RawPopulate(data, bytes, true);
        for (int32_t r = 0; r < h; ++r) lines[r] = data + static_cast<size_t>(r) * w * 4;
        // One copy is enough because the rows lie back to back, with no padding between them.
        std::memcpy(data, host.data(), bytes);
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        kro_bench::RawRelease(data, length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(PagesLabel(pages));
}

// The floor: the same bytes into pages that are already there.
void MemcpyFill(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = Bytes(w, h);
    kro_bench::HostBlock host(bytes), image(bytes, 2);
    for (auto _ : state) {
        std::memcpy(image.data(), host.data(), bytes);
        // Makes the compiler treat the copied bytes as observed, so that it can't drop a copy
        // which the next iteration overwrites with the same data.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("memcpy into touched pages");
}

// The registration macro takes a function whose one parameter is the state, so these wrappers bind
// the sizes.
void BM_FirstFill64x64_library(benchmark::State& s) { FirstFill(s, 64, 64); }
void BM_FirstFill64x64_raw(benchmark::State& s) { RawFirstFill(s, 64, 64); }
void BM_FirstFill64x64_memcpy(benchmark::State& s) { MemcpyFill(s, 64, 64); }

void BM_Create4000x3000_library(benchmark::State& s) { CreateRelease(s, 4000, 3000); }
void BM_Create4000x3000_raw(benchmark::State& s) { RawCreateRelease(s, 4000, 3000); }
void BM_Create64x64_library(benchmark::State& s) { CreateRelease(s, 64, 64); }
void BM_Create64x64_raw(benchmark::State& s) { RawCreateRelease(s, 64, 64); }

// One buffer serves the whole run, so neither its creation nor its release is timed. A single
// thread locks and unlocks in turn, which measures the uncontended cost.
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
    state.SetLabel("Lock + Unlock");
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

void BM_LockUnlock_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    // The mutex guards no data here. Its address merely gives DoNotOptimize a pointer, to mirror
    // the library loop.
    void* storage = &mutex;
    for (auto _ : state) {
        mutex.Lock();
        benchmark::DoNotOptimize(storage);
        mutex.Unlock();
    }
    state.SetLabel("recursive mutex lock + unlock");
}

}  // namespace

// Initialisers in one source file run from top to bottom, so the place of these lines decides the
// order of registration: the large creates, then the first fills from the lambda, then the 64 x 64
// and lock cases.
BENCHMARK(BM_Create4000x3000_library)->Name("Create4000x3000x4/library");
BENCHMARK(BM_Create4000x3000_raw)->Name("Create4000x3000x4/raw");

namespace {

// A first fill beside its raw model, the floor candidates and memcpy: at
// 4000 x 3000 huge pages with and without one populate call; at sizes just
// over a multiple of 2 MiB, the tail in a huge page of its own or not.
const bool kFirstFillsRegistered = [] {
    // 2049 x 256 x 4 is 2,098,176 bytes, one 2 MiB block and a tail of 1,024. 1000 x 1000 x 4 is
    // 4,000,000 bytes, one block and a tail of 1,902,848. The two floors of these sizes thus
    // compare a tiny tail with a nearly full one.
    const struct {
        int32_t w, h;
        std::vector<std::pair<const char*, Pages>> floors;
    } sizes[] = {
        {4000, 3000, {{"huge", Pages::Huge}, {"hugepopulate", Pages::HugePopulated}}},
        {2049, 256, {{"hugeall", Pages::Huge}, {"hugeblocks", Pages::HugeBlocks}}},
        {1000, 1000, {{"hugeall", Pages::Huge}, {"hugeblocks", Pages::HugeBlocks}}},
    };
    for (const auto& size : sizes) {
        const int32_t w = size.w, h = size.h;
        const std::string group = "FirstFill" + std::to_string(w) + "x" + std::to_string(h) + "x4/";
        // The captures are by value because the lambda runs from main, long after this loop's
        // variables are gone.
        benchmark::RegisterBenchmark((group + "library").c_str(), [=](benchmark::State& s) {
            FirstFill(s, w, h);
        })->UseRealTime();
        benchmark::RegisterBenchmark((group + "raw").c_str(), [=](benchmark::State& s) {
            RawFirstFill(s, w, h);
        })->UseRealTime();
        for (const auto& floor : size.floors) {
            // A local copy lets the lambda capture the page kind alone, with no tie to the table
            // that dies when registration returns.
            const Pages pages = floor.second;
            benchmark::RegisterBenchmark((group + "floor_" + floor.first).c_str(), [=](benchmark::State& s) {
                RawFirstFill(s, w, h, pages);
            })->UseRealTime();
        }
        benchmark::RegisterBenchmark((group + "memcpy").c_str(), [=](benchmark::State& s) {
            MemcpyFill(s, w, h);
        })->UseRealTime();
    }
    // The value carries no information. It gives the constant something to be initialised with,
    // which is what makes the registration run before main.
    return true;
}();

}  // namespace

BENCHMARK(BM_Create64x64_library)->Name("Create64x64x4/library");
BENCHMARK(BM_Create64x64_raw)->Name("Create64x64x4/raw");
BENCHMARK(BM_FirstFill64x64_library)->Name("FirstFill64x64x4/library")->UseRealTime();
BENCHMARK(BM_FirstFill64x64_raw)->Name("FirstFill64x64x4/raw")->UseRealTime();
BENCHMARK(BM_FirstFill64x64_memcpy)->Name("FirstFill64x64x4/memcpy")->UseRealTime();
BENCHMARK(BM_LockUnlock_library)->Name("LockUnlock/library");
BENCHMARK(BM_LockUnlock_raw)->Name("LockUnlock/raw");
