// Whole-image CopyImageData in and out of 4000 x 3000 x 4 buffers, against a
// plain memcpy of the same 48000000 bytes between two blocks of pages.
#include <benchmark/benchmark.h>

#include <cstring>

#include "KroBufferAllocator.h"
#include "image/image_buffer.h"
#include "raw_primitives.h"

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr size_t kBytes = size_t{kWidth} * kHeight * kBpp;

// Pages touched once, so that no run pays for first-touch faults.
uint8_t* TouchedBlock() {
    auto* p = static_cast<uint8_t*>(kro_bench::RawReserve(kBytes));
    if (p != nullptr) std::memset(p, 0x5a, kBytes);
    return p;
}

void LibraryCopy(benchmark::State& state, StorageKind kind, bool out) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    // Allocate directly: the kinds other than Contiguous need the registry
    // switch through the allocator, and the copy does not care.
    auto* buffer = new kro::ImageBuffer();
    uint8_t* host = TouchedBlock();
    if (host == nullptr || !buffer->Allocate(kWidth, kHeight, kBpp, kind)) {
        state.SkipWithError("allocation failed");
    } else {
        IImageBuffer* handle = buffer;
        allocator->CopyImageData(&handle, host, 0, kBytes, false);  // touch the storage
        for (auto _ : state) {
            if (allocator->CopyImageData(&handle, host, 0, kBytes, out) != KRO_S_OK) {
                state.SkipWithError("copy refused");
                break;
            }
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
        state.SetLabel(out ? "CopyImageData out of a written buffer" : "CopyImageData into a written buffer");
    }
    buffer->Release();
    if (host != nullptr) kro_bench::RawRelease(host, kBytes);
    DeleteKroBufferAllocator(allocator);
}

void RawCopy(benchmark::State& state, bool out) {
    uint8_t* host = TouchedBlock();
    uint8_t* image = TouchedBlock();
    if (host == nullptr || image == nullptr) {
        state.SkipWithError("allocation failed");
    } else {
        for (auto _ : state) {
            if (out)
                std::memcpy(host, image, kBytes);
            else
                std::memcpy(image, host, kBytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
        state.SetLabel("memcpy between touched pages");
    }
    if (host != nullptr) kro_bench::RawRelease(host, kBytes);
    if (image != nullptr) kro_bench::RawRelease(image, kBytes);
}

void BM_CopyInContiguous_library(benchmark::State& s) { LibraryCopy(s, Contiguous, false); }
void BM_CopyOutContiguous_library(benchmark::State& s) { LibraryCopy(s, Contiguous, true); }
void BM_CopyInChunked_library(benchmark::State& s) { LibraryCopy(s, Chunked, false); }
void BM_CopyOutChunked_library(benchmark::State& s) { LibraryCopy(s, Chunked, true); }
void BM_CopyIn_raw(benchmark::State& s) { RawCopy(s, false); }
void BM_CopyOut_raw(benchmark::State& s) { RawCopy(s, true); }

}  // namespace

// Each library case is followed by its own memcpy run, so that both sides
// meet the same machine load.
BENCHMARK(BM_CopyInContiguous_library)->Name("CopyIn4000x3000x4Contiguous/library")->UseRealTime();
BENCHMARK(BM_CopyIn_raw)->Name("CopyIn4000x3000x4Contiguous/raw")->UseRealTime();
BENCHMARK(BM_CopyOutContiguous_library)->Name("CopyOut4000x3000x4Contiguous/library")->UseRealTime();
BENCHMARK(BM_CopyOut_raw)->Name("CopyOut4000x3000x4Contiguous/raw")->UseRealTime();
BENCHMARK(BM_CopyInChunked_library)->Name("CopyIn4000x3000x4Chunked/library")->UseRealTime();
BENCHMARK(BM_CopyIn_raw)->Name("CopyIn4000x3000x4Chunked/raw")->UseRealTime();
BENCHMARK(BM_CopyOutChunked_library)->Name("CopyOut4000x3000x4Chunked/library")->UseRealTime();
BENCHMARK(BM_CopyOut_raw)->Name("CopyOut4000x3000x4Chunked/raw")->UseRealTime();
