// DumpToFile against a raw write of the same bytes (headers, then pixels) to
// the same directory: a 4000 x 3000 x 4 image, whose rows need no padding,
// and a 4001 x 3000 x 3 image, whose padded rows go through the staging
// buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "image/image_buffer.h"

namespace {

// KRO_BENCH_DIR, else the system's temporary directory.
std::string Directory() {
    const char* dir = std::getenv("KRO_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path().string();
}

size_t FileBytes(int32_t w, int32_t h, int32_t b) {
    // Rows round up to a multiple of 4: 4001 x 3 gives 12003, adding 3 makes 12006, and clearing
    // the low two bits leaves 12004. A row of 4000 x 4 = 16000 bytes stays as it is.
    const size_t stride = (static_cast<size_t>(w) * b + 3) & ~size_t{3};
    // The 54 header bytes come before the pixels, so the two images make files of 48000054 and
    // 36012054 bytes.
    return 54 + stride * h;
}

void Dump(benchmark::State& state, int32_t w, int32_t h, int32_t b) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* image = nullptr;
    allocator->CreateImageBuffer(&image, w, h, b, Contiguous);
    auto* buffer = static_cast<kro::ImageBuffer*>(image);
    // Rows in memory are tight, w * b bytes with no padding: the 4001 wide image has 36009000
    // bytes here and 36012000 bytes of pixels in its file. Filling them also touches the pages
    // before timing starts.
    std::memset(buffer->m_pData, 0x5A, static_cast<size_t>(w) * h * b);
    // The process id keeps simultaneous runs from writing over each other's file.
    const std::string path = Directory() + "/kro-dump-library-" + std::to_string(getpid()) + ".bmp";
    for (auto _ : state) {
        if (!buffer->DumpToFile(path.c_str())) state.SkipWithError("DumpToFile failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes(w, h, b)));
    state.SetLabel("DumpToFile");
    std::filesystem::remove(path);
    image->Release();
    DeleteKroBufferAllocator(allocator);
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // write may take fewer bytes than asked for; p and n then move on by what was taken and
        // the loop sends the rest.
        const ssize_t written = write(fd, p, n);
        if (written <= 0) return;
        p += written;
        n -= static_cast<size_t>(written);
    }
}

// The file's bytes prepared in memory, written as the headers and one piece.
void RawWrite(benchmark::State& state, int32_t w, int32_t h, int32_t b) {
    // Built before the loop with its padding in place, so the raw side is timed for the file calls
    // alone and not for laying out rows.
    std::vector<uint8_t> file(FileBytes(w, h, b), 0x5A);
    const std::string path = Directory() + "/kro-dump-raw-" + std::to_string(getpid()) + ".bmp";
    for (auto _ : state) {
        // O_TRUNC empties the file left by the previous iteration, so from the second iteration on
        // that work is part of the time.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        WriteAll(fd, file.data(), 54);
        WriteAll(fd, file.data() + 54, file.size() - 54);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    state.SetLabel("open + write headers + write pixels + close");
    std::filesystem::remove(path);
}

void BM_Dump4000_library(benchmark::State& s) { Dump(s, 4000, 3000, 4); }
void BM_Dump4000_raw(benchmark::State& s) { RawWrite(s, 4000, 3000, 4); }
void BM_Dump4001_library(benchmark::State& s) { Dump(s, 4001, 3000, 3); }
void BM_Dump4001_raw(benchmark::State& s) { RawWrite(s, 4001, 3000, 3); }

}  // namespace

BENCHMARK(BM_Dump4000_library)->Name("Dump4000x3000x4/library")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dump4000_raw)->Name("Dump4000x3000x4/raw")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dump4001_library)->Name("Dump4001x3000x3/library")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dump4001_raw)->Name("Dump4001x3000x3/raw")->Unit(benchmark::kMillisecond)->UseRealTime();
