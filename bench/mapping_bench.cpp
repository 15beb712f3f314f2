// Creating and releasing a file-mapped 4000 x 3000 x 4 buffer, contiguous
// (one section) and chunked (188 sections of at most 256000 bytes), against
// the raw sections, views and tables the same storage needs. Their twins fill
// the new buffer whole through CopyImageData, against the same sections
// filled with memcpy and the floor candidates. The scaling cases create and
// release one more image while N others of the same kind are alive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "chunk_switch.h"
#include "host_memory.h"
#include "raw_primitives.h"
#include "raw_sections.h"

namespace {

// Times the life of a file-mapped image, on the library side through CreateRelease and on plain
// system calls through RawCreateRelease, which works with an image type that offers Create,
// Destroy and lines. Both drivers take a host pointer, where null leaves the pixels unwritten, and
// a count of images kept alive around the loop. Small BM_ functions fix these arguments for the
// large size. Two lambdas that run during static initialisation register the cases that vary by
// live count or by image side, and the sized cases carry their own loops.
constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr size_t kRowBytes = static_cast<size_t>(kWidth) * kBpp;
constexpr size_t kBytes = kRowBytes * kHeight;
// A row takes 16000 bytes, so 16 rows reach the 256000 bytes of a full chunk; 3000 rows make 187
// full chunks and a last one of 8 rows, 128000 bytes.
const kro_bench::ChunkLayout kLayout(kWidth, kHeight, kBpp);

const char* LibraryLabel(StorageKind kind, bool fill) {
    if (kind == Contiguous)
        return fill ? "CreateFileMappingImageBuffer + CopyImageData in + Release"
                    : "CreateFileMappingImageBuffer + Release";
    return fill ? "CreateFileMappingImageBuffer(Chunked) + CopyImageData in + Release"
                : "CreateFileMappingImageBuffer(Chunked) + Release";
}

// Creates and releases one buffer per iteration, filling it when host is
// given (through CopyImageData, or with `lock` through the pointer Lock hands
// out, as a host paints), with `live` others of the same kind alive meanwhile.
void CreateRelease(benchmark::State& state, StorageKind kind, const uint8_t* host, int live,
                   bool lock = false) {
    // Declared first, so it is destroyed last: it is still in place when the allocator is deleted
    // at the end of the function.
    kro_bench::ChunkSwitch chunkSwitch;
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    std::vector<IImageBuffer*> others;
    // The images that stay alive are made before the loop, so their creation is not timed. A
    // failure leaves the list shorter than live, and that is how the loop below learns of it.
    for (int i = 0; i < live; ++i) {
        IImageBuffer* other = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&other, kWidth, kHeight, kBpp, kind) != KRO_S_OK) {
            state.SkipWithError("could not keep that many file-mapped buffers alive");
            break;
        }
        others.push_back(other);
    }
    for (auto _ : state) {
        // SkipWithError does not leave the function, so a short list has to stop the loop here.
        // Breaking instead of returning still releases the images that were made and deletes the
        // allocator. With live at 0 the test is 0 < 0 and never stops anything.
        if (static_cast<int>(others.size()) < live) break;
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, kWidth, kHeight, kBpp, kind) != KRO_S_OK) {
            state.SkipWithError("no file-mapped buffer");
            break;
        }
        void* storage = nullptr;
        int32_t w, h;
        if (host != nullptr && lock) {
            if (!buffer->Lock(&storage, &w, &h)) {
                state.SkipWithError("Lock failed");
                // This buffer is not in others, so it must be released here; the break skips the
                // release at the end of the loop body.
                buffer->Release();
                break;
            }
            // One memcpy of the whole image needs storage in one piece, so lock may be set only
            // together with Contiguous, as its one caller does.
            std::memcpy(storage, host, kBytes);
            benchmark::ClobberMemory();
            // The copy runs only when host is given and lock is not, because the call is part of
            // the condition. The const_cast is there for a parameter type that serves both
            // directions; the final false asks for a copy into the buffer, with host as the
            // source.
            buffer->Unlock();
        } else if (host != nullptr && allocator->CopyImageData(&buffer, const_cast<uint8_t*>(host), 0, kBytes,
                                                               false) != KRO_S_OK) {
            state.SkipWithError("copy refused");
        }
        benchmark::DoNotOptimize(buffer);
        buffer->Release();
    }
    for (IImageBuffer* other : others) other->Release();
    // Only the filling cases move pixels, so only they report a byte rate.
    if (host != nullptr) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel(lock ? "CreateFileMappingImageBuffer + Lock + memcpy in + Unlock + Release"
                        : LibraryLabel(kind, host != nullptr));
    DeleteKroBufferAllocator(allocator);
}

// How the raw model writes a new section's pages: through the view as it
// faults them, or one of the floor candidates: the view populated for writing
// in one call (madvise, or MAP_POPULATE at mmap), the section's pages
// allocated first (fallocate), or pwrite into the section before mapping it.
enum class Fill { Faulting, PopulateAdvice, MapPopulate, Fallocate, Pwrite };

// One section, its view, the row table; then flush, unmap, close.
template <Fill kFill = Fill::Faulting>
struct RawContiguousImage {
    // Builds the image in the order a section demands: descriptor, size, optional early fill,
    // view, row table, late fill. A false return can leave some members set and others at their
    // defaults, so the caller must run Destroy after a failure too. With a null host none of the
    // fill methods apply and no pixel is written.
    bool Create(const uint8_t* host) {
        fd = kro_bench::RawSection("raw-contiguous", kBytes);
        if (fd < 0) return false;
        // Done before mapping, so that the pages exist already when the memcpy below faults them
        // into the view.
        if (host != nullptr && kFill == Fill::Fallocate &&
            fallocate(fd, 0, 0, static_cast<off_t>(kBytes)) != 0)
            return false;
        // This puts the whole image into the section through the descriptor, which is why the
        // memcpy further down leaves out this one method.
        if (host != nullptr && kFill == Fill::Pwrite && !kro_bench::RawWriteAt(fd, host, kBytes))
            return false;
        view = kro_bench::RawMap(fd, kBytes, host != nullptr && kFill == Fill::MapPopulate);
        if (view == nullptr) return false;
        lines = kro_bench::RawRowTable(view, kHeight, kRowBytes);
        // Has to come after the mapping, as it works on the view's addresses, and before the
        // memcpy, which would otherwise take the faults this call is meant to gather.
        if (host != nullptr && kFill == Fill::PopulateAdvice) kro_bench::RawPopulate(view, kBytes, true);
        if (host != nullptr && kFill != Fill::Pwrite) std::memcpy(view, host, kBytes);
        return true;
    }
    // Each resource is tested against its default, so this works on an image that was never
    // created or stopped halfway. The members are not reset, so it may run only once per Create.
    void Destroy() {
        if (view != nullptr) kro_bench::RawUnmap(view, kBytes);
        if (fd >= 0) close(fd);
        delete[] lines;
    }
    int fd = -1;
    uint8_t* view = nullptr;
    uint8_t** lines = nullptr;
};

// Sixteen bits are enough for this image: the largest y is 187 x 16 = 2992 and the width is 4000,
// both below 32767.
struct RawRect {
    int16_t x, y, width, rows;
};

// A named section and a view per chunk, the chunk, rectangle, handle and
// view arrays and the row table; then every view unmapped and section closed.
struct RawChunkedImage {
    // The arrays come first and are filled chunk by chunk. The new expressions leave fds and views
    // uninitialised, so made marks how many entries may be read; on a failure the arrays and the
    // earlier chunks stay for Destroy.
    bool Create(const uint8_t* host) {
        chunks = new uint8_t*[kLayout.chunks];
        rects = new RawRect[kLayout.chunks];
        lines = new uint8_t*[kHeight];
        fds = new int[kLayout.chunks];
        views = new uint8_t*[kLayout.chunks];
        for (int32_t i = 0; i < kLayout.chunks; ++i) {
            char name[96];
            // The index at the end gives each chunk its own name. The longest result, with a
            // three-digit index, is 50 characters, well within the 96 of the buffer.
            std::snprintf(name, sizeof(name), "CZEMImageBufferFMObject-%08x-%08x-uid%d-%d", 1u, 2u, 3, i);
            fds[i] = kro_bench::RawSection(name, kLayout.Bytes(i));
            views[i] = fds[i] >= 0 ? kro_bench::RawMap(fds[i], kLayout.Bytes(i)) : nullptr;
            // Counted before the check, once both entries of this index are written. If a section
            // was made but its view failed, Destroy still reaches the descriptor and closes it.
            made = i + 1;
            if (views[i] == nullptr) return false;
            chunks[i] = views[i];
            rects[i] = RawRect{0, static_cast<int16_t>(i * kLayout.rowsPerChunk),
                               static_cast<int16_t>(kWidth), static_cast<int16_t>(kLayout.Rows(i))};
            // The row index is global while j restarts in each chunk: row 0 of chunk 1 lands in
            // lines[16], and row 7 of chunk 187 in lines[2999], the last entry.
            for (int32_t j = 0; j < kLayout.Rows(i); ++j)
                lines[i * kLayout.rowsPerChunk + j] = chunks[i] + j * kRowBytes;
            // The offset is counted in full chunks, hence Bytes(0), while the length is this
            // chunk's own. For the last chunk that is 187 x 256000 = 47872000 plus 128000, which
            // ends exactly at kBytes; multiplying by its own smaller size would read from the
            // middle of the image.
            if (host != nullptr)
                std::memcpy(views[i], host + static_cast<size_t>(i) * kLayout.Bytes(0), kLayout.Bytes(i));
        }
        return true;
    }
    // Walks only the first made entries. An image whose Create never ran has made at 0 and null
    // arrays, which delete[] accepts, so nothing happens.
    void Destroy() {
        for (int32_t i = 0; i < made; ++i) {
            if (views[i] != nullptr) munmap(views[i], kLayout.Bytes(i));
            if (fds[i] >= 0) close(fds[i]);
        }
        delete[] views;
        delete[] fds;
        delete[] lines;
        delete[] rects;
        delete[] chunks;
    }
    int32_t made = 0;
    uint8_t** chunks = nullptr;
    RawRect* rects = nullptr;
    uint8_t** lines = nullptr;
    int* fds = nullptr;
    uint8_t** views = nullptr;
};

// The raw counterpart of CreateRelease. Image must be default constructible into a state that
// Destroy accepts, because Destroy runs on images whose Create failed or was never called.
template <typename Image>
void RawCreateRelease(benchmark::State& state, const uint8_t* host, int live, const char* label) {
    std::vector<Image> others(static_cast<size_t>(live));
    bool alive = true;
    // After the first failure the && stops further Create calls. The remaining images keep their
    // default members, and the loop that destroys others passes over them without effect.
    for (Image& other : others) alive = alive && other.Create(nullptr);
    if (!alive) state.SkipWithError("could not keep that many raw sections alive");
    for (auto _ : state) {
        if (!alive) break;
        Image image;
        // The result is kept until Destroy has run, so a half-built image is cleaned up before the
        // error ends the loop.
        const bool made = image.Create(host);
        benchmark::DoNotOptimize(image.lines);
        image.Destroy();
        if (!made) {
            state.SkipWithError("no section");
            break;
        }
    }
    for (Image& other : others) other.Destroy();
    if (host != nullptr) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel(label);
}

// The block is built on the first call, shared by the cases at the large size and never destroyed,
// so the pointer stays valid until the process ends. Both drivers read a null host as a request to
// leave the pixels alone, so the fill cases depend on a non-null pointer here.
const uint8_t* Host() {
    static kro_bench::HostBlock& host = *new kro_bench::HostBlock(kBytes);
    return host.data();
}

void BM_Contiguous_library(benchmark::State& s) { CreateRelease(s, Contiguous, nullptr, 0); }
void BM_Contiguous_raw(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<>>(s, nullptr, 0,
                                           "memfd + ftruncate + mmap + row table + munmap + close");
}
void BM_Chunked_library(benchmark::State& s) { CreateRelease(s, Chunked, nullptr, 0); }
void BM_Chunked_raw(benchmark::State& s) {
    RawCreateRelease<RawChunkedImage>(s, nullptr, 0,
                                      "188 x (memfd + ftruncate + mmap + munmap + close) + tables");
}

void BM_FillContiguous_library(benchmark::State& s) { CreateRelease(s, Contiguous, Host(), 0); }
void BM_FillLockContiguous_library(benchmark::State& s) { CreateRelease(s, Contiguous, Host(), 0, true); }
void BM_FillContiguous_raw(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<>>(s, Host(), 0,
                                           "memfd + ftruncate + mmap + memcpy + munmap + close");
}
void BM_FillContiguous_floorPopulate(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<Fill::PopulateAdvice>>(
        s, Host(), 0, "memfd + ftruncate + mmap + madvise(MADV_POPULATE_WRITE) + memcpy + munmap + close");
}
void BM_FillContiguous_floorMapPopulate(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<Fill::MapPopulate>>(
        s, Host(), 0, "memfd + ftruncate + mmap(MAP_POPULATE) + memcpy + munmap + close");
}
void BM_FillContiguous_floorFallocate(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<Fill::Fallocate>>(
        s, Host(), 0, "memfd + ftruncate + fallocate + mmap + memcpy + munmap + close");
}
void BM_FillContiguous_floorPwrite(benchmark::State& s) {
    RawCreateRelease<RawContiguousImage<Fill::Pwrite>>(s, Host(), 0,
                                                       "memfd + ftruncate + pwrite + mmap + munmap + close");
}
void BM_FillChunked_library(benchmark::State& s) { CreateRelease(s, Chunked, Host(), 0); }
void BM_FillChunked_raw(benchmark::State& s) {
    RawCreateRelease<RawChunkedImage>(s, Host(), 0,
                                      "188 x (memfd + ftruncate + mmap + memcpy + munmap + close)");
}
// A pool that kept a released range for the next section instead of
// punching it out: the pages exist, are zeroed with pwrite (a new section
// reads as zeros) and filled with pwrite; the view is mapped and unmapped.
void BM_FillKeptRange_raw(benchmark::State& state) {
    const int fd = kro_bench::RawSection("raw-kept-range", kBytes);
    uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, kBytes) : nullptr;
    if (view == nullptr) {
        if (fd >= 0) close(fd);
        state.SkipWithError("no section");
        return;
    }
    std::memset(view, 0x5A, kBytes);  // released with its pages in place
    // Only the view goes away. The open descriptor keeps the section and its pages, and that is
    // what makes the range a kept one in the loop.
    munmap(view, kBytes);
    std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    for (auto _ : state) {
        bool written = true;
        // Zeroes the range in slices of 1 MiB: 48000000 bytes take 45 full slices and a last one
        // of 814080. Without the min the last write would run past the end and make the section
        // longer. A failed write ends the loop through written.
        for (size_t at = 0; at < kBytes && written; at += zeros.size())
            written = kro_bench::RawWriteAt(fd, zeros.data(), std::min(zeros.size(), kBytes - at),
                                            static_cast<off_t>(at));
        written = written && kro_bench::RawWriteAt(fd, Host(), kBytes);
        // Mapped only after both writes, and nothing is written through the view, so the pixels
        // take no faults here.
        view = kro_bench::RawMap(fd, kBytes);
        uint8_t** lines = view != nullptr ? kro_bench::RawRowTable(view, kHeight, kRowBytes) : nullptr;
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        if (view != nullptr) kro_bench::RawUnmap(view, kBytes);
        // Checked after the table and the view are gone, so that a failure in either step leaves
        // only the descriptor, which is closed below the loop.
        if (!written || view == nullptr) {
            state.SkipWithError("pwrite or mmap failed");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("kept range: pwrite zeros + pwrite + mmap + row table + munmap");
}

// The same first fill in a section of reserved huge pages.
void BM_FillContiguous_floorHugetlb(benchmark::State& state) {
    // Mapping and unmapping huge pages works in whole pages, so both use the rounded length and
    // not kBytes. With pages of 2 MiB, for example, 48000000 bytes round up to 23 pages, or
    // 48234496 bytes.
    const size_t length = kro_bench::HugeRounded(kBytes);
    for (auto _ : state) {
        const int fd = kro_bench::RawHugeSection("raw-hugetlb", kBytes);
        uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, length) : nullptr;
        // Covers a missing section as well as a missing view; the descriptor is closed only if
        // there is one.
        if (view == nullptr) {
            if (fd >= 0) close(fd);
            state.SkipWithError("no reserved huge pages can hold it");
            break;
        }
        uint8_t** lines = kro_bench::RawRowTable(view, kHeight, kRowBytes);
        std::memcpy(view, Host(), kBytes);
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        munmap(view, length);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("memfd(MFD_HUGETLB) + ftruncate + fallocate + mmap + memcpy + munmap + close");
}

// Neither section nor mapping is made in the loop, so this shows the cost of the copy alone, which
// the fill cases can be compared with.
void BM_Fill_memcpy(benchmark::State& state) {
    kro_bench::HostBlock image(kBytes, 2);
    for (auto _ : state) {
        std::memcpy(image.data(), Host(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("memcpy into touched pages");
}

}  // namespace

BENCHMARK(BM_Contiguous_library)->Name("MappedContiguous4000x3000x4/library");
BENCHMARK(BM_Contiguous_raw)->Name("MappedContiguous4000x3000x4/raw");
BENCHMARK(BM_Chunked_library)->Name("MappedChunked4000x3000x4/library");
BENCHMARK(BM_Chunked_raw)->Name("MappedChunked4000x3000x4/raw");
// The fill cases are timed by the wall clock, which then also sets their byte rate; the
// create-only cases above stay on the default CPU time.
BENCHMARK(BM_FillContiguous_library)->Name("FirstFillMappedContiguous4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_FillContiguous_raw)->Name("FirstFillMappedContiguous4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_FillContiguous_floorPopulate)
    ->Name("FirstFillMappedContiguous4000x3000x4/floor_populate")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorMapPopulate)
    ->Name("FirstFillMappedContiguous4000x3000x4/floor_mappopulate")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorFallocate)
    ->Name("FirstFillMappedContiguous4000x3000x4/floor_fallocate")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorPwrite)
    ->Name("FirstFillMappedContiguous4000x3000x4/floor_pwrite")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorHugetlb)
    ->Name("FirstFillMappedContiguous4000x3000x4/floor_hugetlb")
    ->UseRealTime();
BENCHMARK(BM_Fill_memcpy)->Name("FirstFillMappedContiguous4000x3000x4/memcpy")->UseRealTime();
// The host's own first fill: through the pointer Lock hands out.
BENCHMARK(BM_FillLockContiguous_library)->Name("FirstFillLockMapped4000x3000x4/library")->UseRealTime();
// The same functions are registered again under this group's name, so the group carries its own
// raw and floor figures, run close to its library case.
BENCHMARK(BM_FillContiguous_raw)->Name("FirstFillLockMapped4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_FillContiguous_floorPopulate)
    ->Name("FirstFillLockMapped4000x3000x4/floor_populate")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorMapPopulate)
    ->Name("FirstFillLockMapped4000x3000x4/floor_mappopulate")
    ->UseRealTime();
BENCHMARK(BM_FillContiguous_floorHugetlb)
    ->Name("FirstFillLockMapped4000x3000x4/floor_hugetlb")
    ->UseRealTime();
BENCHMARK(BM_Fill_memcpy)->Name("FirstFillLockMapped4000x3000x4/memcpy")->UseRealTime();
// What keeping a released range for the next section would give a first fill.
BENCHMARK(BM_FillContiguous_library)->Name("FirstFillMappedKeptRange4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_FillKeptRange_raw)->Name("FirstFillMappedKeptRange4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_Fill_memcpy)->Name("FirstFillMappedKeptRange4000x3000x4/memcpy")->UseRealTime();
BENCHMARK(BM_FillChunked_library)->Name("FirstFillMappedChunked4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_FillChunked_raw)->Name("FirstFillMappedChunked4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_Fill_memcpy)->Name("FirstFillMappedChunked4000x3000x4/memcpy")->UseRealTime();

namespace {

// Library and raw side by side for each count, so that both meet the same load.
const bool kLiveRegistered = [] {
    // Runs during static initialisation, so the cases are registered before main starts. At 64
    // live chunked images the raw side holds 64 x 188 = 12032 descriptors and as many views, plus
    // 188 for the image being timed. A process limit below that ends the case with the error from
    // RawCreateRelease.
    for (int live : {0, 1, 4, 16, 64}) {
        const std::string suffix = "/live:" + std::to_string(live);
        // live is captured by value because the lambda runs long after this loop has ended.
        benchmark::RegisterBenchmark(
            ("ScaleCreateLiveMappedContiguous/library" + suffix).c_str(),
            [live](benchmark::State& s) { CreateRelease(s, Contiguous, nullptr, live); });
        benchmark::RegisterBenchmark(
            ("ScaleCreateLiveMappedContiguous/raw" + suffix).c_str(), [live](benchmark::State& s) {
                RawCreateRelease<RawContiguousImage<>>(
                    s, nullptr, live, "memfd + ftruncate + mmap + row table + munmap + close");
            });
        benchmark::RegisterBenchmark(
            ("ScaleCreateLiveMappedChunked/library" + suffix).c_str(),
            [live](benchmark::State& s) { CreateRelease(s, Chunked, nullptr, live); });
        benchmark::RegisterBenchmark(
            ("ScaleCreateLiveMappedChunked/raw" + suffix).c_str(), [live](benchmark::State& s) {
                RawCreateRelease<RawChunkedImage>(
                    s, nullptr, live, "188 x (memfd + ftruncate + mmap + munmap + close) + tables");
            });
    }
    return true;
}();

}  // namespace

namespace {

// A first fill at small sizes, where what a request costs besides its pixels
// shows: the library's whole round against a fresh memfd section filled
// through its view.
void FillSized_library(benchmark::State& state, int32_t w, int32_t h) {
    // The cast comes first so that the product is formed in size_t. The registered sides give
    // 16384, 262144 and 4194304 bytes.
    const size_t bytes = static_cast<size_t>(w) * h * kBpp;
    kro_bench::HostBlock host(bytes);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, w, h, kBpp, Contiguous) != KRO_S_OK) {
            state.SkipWithError("no file-mapped buffer");
            break;
        }
        if (allocator->CopyImageData(&buffer, host.data(), 0, bytes, false) != KRO_S_OK)
            state.SkipWithError("copy refused");
        buffer->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("CreateFileMappingImageBuffer + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

void FillSized_raw(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * kBpp;
    kro_bench::HostBlock host(bytes);
    for (auto _ : state) {
        const int fd = kro_bench::RawSection("raw-small", bytes);
        uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, bytes) : nullptr;
        // A table is made only when there is a view, and a view only when there is a section, so
        // lines alone tells whether the round succeeded.
        uint8_t** lines =
            view != nullptr ? kro_bench::RawRowTable(view, h, static_cast<size_t>(w) * kBpp) : nullptr;
        if (lines != nullptr) std::memcpy(view, host.data(), bytes);
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        if (view != nullptr) kro_bench::RawUnmap(view, bytes);
        if (fd >= 0) close(fd);
        if (lines == nullptr) {
            state.SkipWithError("no section");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("memfd + ftruncate + mmap + row table + memcpy + munmap + close");
}

// The same bytes copied into new anonymous memory.
void FillSized_fresh(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * kBpp;
    kro_bench::HostBlock host(bytes);
    for (auto _ : state) {
        void* fresh = kro_bench::RawReserve(bytes);
        if (fresh == nullptr) {
            state.SkipWithError("no pages");
            break;
        }
        std::memcpy(fresh, host.data(), bytes);
        benchmark::ClobberMemory();
        kro_bench::RawRelease(fresh, bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("mmap + memcpy + munmap");
}

// A range a pool kept from the section before instead of punching it out:
// zeroed with pwrite, mapped, filled, unmapped; no page is allocated or freed.
void FillSized_keptRange(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * kBpp;
    kro_bench::HostBlock host(bytes);
    // One block of zeros as large as the image is enough at these sizes, at most 4 MiB, so each
    // round clears the range with a single write.
    const std::vector<uint8_t> zeros(bytes, 0);
    const int fd = kro_bench::RawSection("raw-kept-small", bytes);
    // This first write is what puts the pages in place, so the loop starts from a range already in
    // use. It runs before the timing, and a failure closes the descriptor if one was made.
    if (fd < 0 || !kro_bench::RawWriteAt(fd, host.data(), bytes)) {
        if (fd >= 0) close(fd);
        state.SkipWithError("no section");
        return;
    }
    for (auto _ : state) {
        const bool zeroed = kro_bench::RawWriteAt(fd, zeros.data(), bytes);
        uint8_t* view = kro_bench::RawMap(fd, bytes);
        uint8_t** lines =
            view != nullptr ? kro_bench::RawRowTable(view, h, static_cast<size_t>(w) * kBpp) : nullptr;
        // Filled through the view here, unlike BM_FillKeptRange_raw, which fills with pwrite; this
        // side therefore takes the faults of a new mapping, but on pages that exist.
        if (lines != nullptr) std::memcpy(view, host.data(), bytes);
        benchmark::DoNotOptimize(lines);
        delete[] lines;
        if (view != nullptr) kro_bench::RawUnmap(view, bytes);
        if (!zeroed || lines == nullptr) {
            state.SkipWithError("pwrite or mmap failed");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("kept range: pwrite zeros + mmap + row table + memcpy + munmap");
}

void FillSized_memcpy(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = static_cast<size_t>(w) * h * kBpp;
    kro_bench::HostBlock host(bytes), image(bytes, 2);
    for (auto _ : state) {
        std::memcpy(image.data(), host.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("memcpy into touched pages");
}

const bool kSizedRegistered = [] {
    for (int32_t side : {64, 256, 1024}) {
        const std::string suffix = "/w:" + std::to_string(side) + "/h:" + std::to_string(side);
        // The functions share one signature, so a new side needs only a line here. Three sizes by
        // five functions make 15 cases, with names such as ScaleFirstFillMapped/raw/w:64/h:64.
        const std::pair<const char*, void (*)(benchmark::State&, int32_t, int32_t)> sides[] = {
            {"library", FillSized_library},
            {"raw", FillSized_raw},
            {"floor_fresh", FillSized_fresh},
            {"keptrange", FillSized_keptRange},
            {"memcpy", FillSized_memcpy}};
        for (const auto& s : sides) {
            // The lambda keeps its own copies of the function pointer and of side, because it runs
            // when this table and the loop variables no longer exist.
            auto fn = s.second;
            benchmark::RegisterBenchmark(("ScaleFirstFillMapped/" + std::string(s.first) + suffix).c_str(),
                                         [=](benchmark::State& st) { fn(st, side, side); })
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace
