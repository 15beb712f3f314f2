// Chunked allocation and release of 4000 x 3000 x 4 (188 chunks and the row
// table), against 188 raw page reservations and releases of the same sizes;
// and its twin, the first fill of a new chunked buffer through CopyImageData,
// against the same reservations each filled with memcpy, and the same image
// in one block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "KroBufferAllocator.h"
#include "blocks/block_store.h"
#include "chunk_switch.h"
#include "host_memory.h"
#include "image/image_buffer.h"
#include "platform/heap.h"
#include "raw_primitives.h"

namespace {

// Times chunked storage in two rounds: allocation and release alone, then allocation with a first
// fill. In both rounds the library case has a raw twin that walks the same kLayout, so the two
// sides deal in equal block sizes, while two further cases put the same byte count through a
// single block. Host memory is prepared before the loop, and what an iteration makes it also
// releases.
constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr size_t kBytes = size_t{kWidth} * kHeight * kBpp;
// A row is 4000 x 4 = 16000 bytes, so 16 rows fill a chunk of 256000 bytes; 3000 rows give 187
// full chunks and a last one of 8 rows, 128000 bytes.
const kro_bench::ChunkLayout kLayout(kWidth, kHeight, kBpp);

void BM_Chunks_library(benchmark::State& state) {
    KroBlockBuffer store;
    uint8_t** lines = nullptr;
    for (auto _ : state) {
        if (!kro::blocks::AllocateChunks(store, kWidth, kHeight, kBpp, &lines)) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(lines);
        kro::blocks::FreeChunks(store);
        // The row table came back through lines, so it is released as a step of its own, after the
        // chunks.
        kro::DeleteArray(lines);
    }
    state.SetLabel("AllocateChunks + FreeChunks");
}

void BM_Chunks_raw(benchmark::State& state) {
    std::vector<void*> chunks(kLayout.chunks);
    for (auto _ : state) {
        for (int32_t i = 0; i < kLayout.chunks; ++i) chunks[i] = kro_bench::RawReserve(kLayout.Bytes(i));
        benchmark::DoNotOptimize(chunks.data());
        // Released in a second loop so that all 188 chunks are alive together; releasing each one
        // at once could let the kernel hand out the same range again and again.
        for (int32_t i = 0; i < kLayout.chunks; ++i) kro_bench::RawRelease(chunks[i], kLayout.Bytes(i));
    }
    state.SetLabel("188 x (mmap + munmap)");
}

void BM_FirstFillChunked_library(benchmark::State& state) {
    kro_bench::ChunkSwitch chunkSwitch;
    kro_bench::HostBlock host(kBytes);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        // The status is tested before the cast, so buffer is read only after a successful
        // creation. The block count then proves that the storage is chunked, since a buffer of one
        // block would say nothing about chunks here.
        if (!host || allocator->CreateImageBuffer(&buffer, kWidth, kHeight, kBpp, Chunked) != KRO_S_OK ||
            static_cast<kro::ImageBuffer*>(buffer)->GetBlockCount() != kLayout.chunks) {
            state.SkipWithError("no chunked buffer");
            if (buffer != nullptr) buffer->Release();
            break;
        }
        if (allocator->CopyImageData(&buffer, host.data(), 0, kBytes, false) != KRO_S_OK)
            state.SkipWithError("copy refused");
        buffer->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("CreateImageBuffer(Chunked) + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

void BM_FirstFillChunked_raw(benchmark::State& state) {
    kro_bench::HostBlock host(kBytes);
    std::vector<uint8_t*> chunks(kLayout.chunks);
    for (auto _ : state) {
        auto** lines = new uint8_t*[kHeight];
        size_t at = 0;
        for (int32_t i = 0; i < kLayout.chunks; ++i) {
            chunks[i] = static_cast<uint8_t*>(kro_bench::RawReserve(kLayout.Bytes(i)));
            // Rows(i) is 8 for the last chunk, so its entries run from 187 x 16 = 2992 to 2999 and
            // the table of 3000 is filled exactly.
            for (int32_t r = 0; r < kLayout.Rows(i); ++r)
                lines[i * kLayout.rowsPerChunk + r] = chunks[i] + r * kLayout.rowBytes;
            std::memcpy(chunks[i], host.data() + at, kLayout.Bytes(i));
            // The source is one solid block, so the offset grows by the size just copied: chunk 1
            // starts at 256000, chunk 187 at 47872000, and the sum ends at kBytes.
            at += kLayout.Bytes(i);
        }
        benchmark::DoNotOptimize(lines);
        for (int32_t i = 0; i < kLayout.chunks; ++i) kro_bench::RawRelease(chunks[i], kLayout.Bytes(i));
        delete[] lines;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("188 x (mmap + memcpy + munmap) + row table");
}

// The same image in one block of process memory: one reservation on huge
// pages, filled and released, the floor the chunks are held to.
void BM_FirstFillChunked_floorBlock(benchmark::State& state) {
    kro_bench::HostBlock host(kBytes);
    for (auto _ : state) {
        void* block = kro_bench::RawReserveHuge(kBytes);
        if (block == nullptr) {
            state.SkipWithError("no block");
            break;
        }
        std::memcpy(block, host.data(), kBytes);
        // Makes the compiler treat the copied bytes as observed, so it cannot drop a memcpy into a
        // block that is released right after.
        benchmark::ClobberMemory();
        kro_bench::RawRelease(block, kro_bench::HugeLength(kBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("mmap (huge pages) + memcpy + munmap of one block");
}

void BM_FirstFillChunked_memcpy(benchmark::State& state) {
    kro_bench::HostBlock host(kBytes), image(kBytes, 2);
    for (auto _ : state) {
        std::memcpy(image.data(), host.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("memcpy into touched pages");
}

}  // namespace

BENCHMARK(BM_Chunks_library)->Name("Chunks4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_Chunks_raw)->Name("Chunks4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_FirstFillChunked_library)->Name("FirstFillChunked4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_FirstFillChunked_raw)->Name("FirstFillChunked4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_FirstFillChunked_floorBlock)->Name("FirstFillChunked4000x3000x4/floor_block")->UseRealTime();
BENCHMARK(BM_FirstFillChunked_memcpy)->Name("FirstFillChunked4000x3000x4/memcpy")->UseRealTime();
