// Creating and releasing a file-mapped 4000 x 3000 x 4 buffer, contiguous
// (one section) and chunked (188 sections of at most 256000 bytes), against
// the raw sections, views and tables the same storage needs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KroBufferAllocator.h"
#include "raw_sections.h"

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr size_t kRowBytes = static_cast<size_t>(kWidth) * kBpp;
constexpr int32_t kRowsPerChunk = 262144 / static_cast<int32_t>(kRowBytes);
constexpr int32_t kChunks = (kHeight + kRowsPerChunk - 1) / kRowsPerChunk;

// The chunk switch comes from the registry file, as for a host.
class ChunkSwitch {
public:
    ChunkSwitch() {
        char path[] = "/tmp/kro-bench-registry-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        m_path = path;
        const char text[] =
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n"
            "\"EnableChunkAllocate\"=dword:00000001\n";
        const bool written = write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
        close(fd);
        if (written) setenv("KRO_REGISTRY_FILE", m_path.c_str(), 1);
    }
    ~ChunkSwitch() {
        unsetenv("KRO_REGISTRY_FILE");
        if (!m_path.empty()) std::remove(m_path.c_str());
    }

private:
    std::string m_path;
};

void CreateRelease(benchmark::State& state, StorageKind kind) {
    ChunkSwitch chunkSwitch;
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, kWidth, kHeight, kBpp, kind) != KRO_S_OK) {
            state.SkipWithError("no file-mapped buffer");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        buffer->Release();
    }
    DeleteKroBufferAllocator(allocator);
}

// One section, its view, the row table; then flush, unmap, close.
void RawContiguous(benchmark::State& state) {
    const size_t bytes = kRowBytes * kHeight;
    for (auto _ : state) {
        const int fd = kro_bench::RawSection("raw-contiguous", bytes);
        uint8_t* view = kro_bench::RawMap(fd, bytes);
        if (view == nullptr) {
            state.SkipWithError("no section");
            break;
        }
        uint8_t** lines = kro_bench::RawRowTable(view, kHeight, kRowBytes);
        benchmark::DoNotOptimize(lines);
        kro_bench::RawUnmap(view, bytes);
        close(fd);
        delete[] lines;
    }
}

struct RawRect {
    int16_t x, y, width, rows;
};

// A named section and a view per chunk, the chunk, rectangle, handle and
// view arrays and the row table; then every view unmapped and section closed.
void RawChunked(benchmark::State& state) {
    for (auto _ : state) {
        auto** chunks = new uint8_t*[kChunks];
        auto* rects = new RawRect[kChunks];
        auto** lines = new uint8_t*[kHeight];
        auto* fds = new int[kChunks];
        auto** views = new uint8_t*[kChunks];
        for (int32_t i = 0; i < kChunks; ++i) {
            const int32_t rows = i == kChunks - 1 ? kHeight - kRowsPerChunk * (kChunks - 1) : kRowsPerChunk;
            const size_t bytes = static_cast<size_t>(rows) * kRowBytes;
            char name[96];
            std::snprintf(name, sizeof(name), "CZEMImageBufferFMObject-%08x-%08x-uid%d-%d", 1u, 2u, 3, i);
            fds[i] = kro_bench::RawSection(name, bytes);
            views[i] = kro_bench::RawMap(fds[i], bytes);
            chunks[i] = views[i];
            rects[i] = RawRect{0, static_cast<int16_t>(i * kRowsPerChunk), static_cast<int16_t>(kWidth),
                               static_cast<int16_t>(rows)};
            for (int32_t j = 0; j < rows; ++j) lines[i * kRowsPerChunk + j] = chunks[i] + j * kRowBytes;
        }
        benchmark::DoNotOptimize(lines);
        for (int32_t i = 0; i < kChunks; ++i) {
            const int32_t rows = i == kChunks - 1 ? kHeight - kRowsPerChunk * (kChunks - 1) : kRowsPerChunk;
            munmap(views[i], static_cast<size_t>(rows) * kRowBytes);
            close(fds[i]);
        }
        delete[] views;
        delete[] fds;
        delete[] lines;
        delete[] rects;
        delete[] chunks;
    }
}

void BM_Contiguous_library(benchmark::State& s) { CreateRelease(s, Contiguous); }
void BM_Contiguous_raw(benchmark::State& s) { RawContiguous(s); }
void BM_Chunked_library(benchmark::State& s) { CreateRelease(s, Chunked); }
void BM_Chunked_raw(benchmark::State& s) { RawChunked(s); }

}  // namespace

BENCHMARK(BM_Contiguous_library)->Name("MappedContiguous4000x3000x4/library");
BENCHMARK(BM_Contiguous_raw)->Name("MappedContiguous4000x3000x4/raw");
BENCHMARK(BM_Chunked_library)->Name("MappedChunked4000x3000x4/library");
BENCHMARK(BM_Chunked_raw)->Name("MappedChunked4000x3000x4/raw");
