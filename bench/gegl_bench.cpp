// The library beside GEGL, the peer a host could keep its images in, with a
// memcpy of the same bytes in the same run:
//   host memory into a new 4000 x 3000 RGBA u8 buffer (CopyImageData in
//   against gegl_buffer_new + gegl_buffer_set), back out of a written one
//   (CopyImageData out against gegl_buffer_get), and 16 such images, more
//   than GEGL's tile cache holds, read whole round-robin: GEGL's tiles come
//   back from its swap file, the library's buffers are swapped in and out.
#include <benchmark/benchmark.h>
#include <gegl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "host_memory.h"
#include "raw_sections.h"

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
// The braces make the first factor a size_t, so the whole product is computed in that type: 4000 *
// 3000 * 4 = 48000000.
constexpr size_t kBytes = size_t{kWidth} * kHeight * kBpp;
constexpr int kImages = 16;
// Room for every tile of (a) and (b); a fifth of the 16 images of (c).
constexpr uint64_t kLargeCache = uint64_t{1} << 30, kSmallCache = uint64_t{256} << 20;
const GeglRectangle kRect = {0, 0, kWidth, kHeight};

// The string is allocated once and never destroyed, so StopGegl can still read the path while the
// process exits, whatever the order of static teardown.
std::string& SwapDirectory() {
    static std::string& dir = *new std::string;
    return dir;
}

void StopGegl() {
    // GEGL shuts down first, so that it is done with its swap files before their directory goes.
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving an atexit handler ends in std::terminate.
    gegl_exit();
    std::error_code ignored;
    std::filesystem::remove_all(SwapDirectory(), ignored);
}

// GEGL started once, its swap in a directory of its own on local disk
// (KRO_BENCH_DIR, else the system's temporary directory).
bool StartGegl() {
    // The initializer of a local static runs once, so the result is remembered either way: after a
    // failure, later calls return false without trying again.
    static bool started = [] {
        const char* dir = std::getenv("KRO_BENCH_DIR");
        const std::string base =
            dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path().string();
        SwapDirectory() = base + "/kro-gegl-swap-" + std::to_string(getpid());
        std::error_code error;
        std::filesystem::create_directories(SwapDirectory(), error);
        if (error) return false;
        // gegl_init has to come before gegl_config() is used. The null arguments mean that no
        // command line is passed on.
        gegl_init(nullptr, nullptr);
        GObjectClass* config = G_OBJECT_GET_CLASS(gegl_config());
        // g_object_set only logs a warning for a property it does not know and returns nothing.
        // Looking both names up first turns such a GEGL into a skipped case instead of a run with
        // the wrong swap or cache.
        if (g_object_class_find_property(config, "swap") == nullptr ||
            g_object_class_find_property(config, "tile-cache-size") == nullptr)
            return false;
        g_object_set(gegl_config(), "swap", SwapDirectory().c_str(), nullptr);
        // Registered only once the swap property is set, so StopGegl runs for a completed start.
        std::atexit(StopGegl);
        return true;
    }();
    return started;
}

bool StartGegl(benchmark::State& state, uint64_t cacheBytes) {
    if (!StartGegl()) {
        state.SkipWithError("GEGL did not start with a swap directory");
        return false;
    }
    // Set for each case, because the configuration belongs to the whole process and an earlier
    // case may have chosen another size. The cast matters: g_object_set is variadic and reads as
    // many bytes as the property's type has, with no conversion.
    g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(cacheBytes), nullptr);
    return true;
}

// Four 8-bit channels, so a pixel has kBpp = 4 bytes. Buffers and host memory both use this
// format, which leaves GEGL no pixel conversion to do.
const Babl* Rgba() { return babl_format("R'G'B'A u8"); }

// GEGL's swap compression, as configured: its swapped cases' labels say it.
std::string SwapCompression() {
    GObjectClass* config = G_OBJECT_GET_CLASS(gegl_config());
    if (g_object_class_find_property(config, "swap-compression") == nullptr) return "no swap compression";
    gchar* value = nullptr;
    // g_object_get hands back a newly allocated copy of a string property. The text is built from
    // it before g_free, which accepts null as well.
    g_object_get(gegl_config(), "swap-compression", &value, nullptr);
    const std::string text = std::string("swap compression ") + (value != nullptr ? value : "none");
    g_free(value);
    return text;
}

const kro_bench::HostBlock& Host() {
    // Made on the first call and kept until the process ends, so the cases share one source block.
    static kro_bench::HostBlock& host = *new kro_bench::HostBlock(kBytes);
    return host;
}

KroStatus Create(IBufferAllocator* allocator, IImageBuffer** buffer, bool mapped) {
    return mapped ? allocator->CreateFileMappingImageBuffer(buffer, kWidth, kHeight, kBpp, Contiguous)
                  : allocator->CreateImageBuffer(buffer, kWidth, kHeight, kBpp, Contiguous);
}

void Bytes(benchmark::State& state, int64_t perIteration, const char* label) {
    // The total behind the reported rate: 10 iterations of a whole image count as 480000000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perIteration);
    state.SetLabel(label);
}

// (a) A new buffer each time, filled whole, released.
void CopyInNew_library(benchmark::State& state, bool mapped) {
    uint8_t* host = Host().data();
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (auto _ : state) {
        IImageBuffer* buffer = nullptr;
        // The host block is tested first, so without it no buffer is created and the break leaves
        // nothing to release.
        if (host == nullptr || Create(allocator, &buffer, mapped) != KRO_S_OK) {
            state.SkipWithError("no buffer");
            break;
        }
        // A refused copy still goes on to the Release below, so the new buffer is not leaked.
        if (allocator->CopyImageData(&buffer, host, 0, kBytes, false) != KRO_S_OK)
            state.SkipWithError("copy refused");
        buffer->Release();
    }
    Bytes(state, kBytes,
          mapped ? "CreateFileMappingImageBuffer + CopyImageData in + Release"
                 : "CreateImageBuffer + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

void CopyInNew_gegl(benchmark::State& state) {
    if (!StartGegl(state, kLargeCache)) return;
    const uint8_t* host = Host().data();
    for (auto _ : state) {
        GeglBuffer* buffer = gegl_buffer_new(&kRect, Rgba());
        // GEGL_AUTO_ROWSTRIDE takes the host rows as tightly packed, 4000 * 4 = 16000 bytes apart,
        // the same layout that the library case copies from.
        gegl_buffer_set(buffer, &kRect, 0, Rgba(), host, GEGL_AUTO_ROWSTRIDE);
        // Inside the loop because the library case also times its Release.
        g_object_unref(buffer);
    }
    Bytes(state, kBytes, "gegl_buffer_new + gegl_buffer_set + g_object_unref (freed tiles recycled)");
}

// (b) Out of a buffer written once.
void CopyOut_library(benchmark::State& state, bool mapped) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    kro_bench::HostBlock out(kBytes, 2);
    IImageBuffer* buffer = nullptr;
    // The tests run from left to right: both host blocks are checked before a buffer is created,
    // and the buffer is filled only if it exists. If the fill is refused, buffer is already set
    // and the Release after the loop still frees it.
    if (!out || Host().data() == nullptr || Create(allocator, &buffer, mapped) != KRO_S_OK ||
        allocator->CopyImageData(&buffer, Host().data(), 0, kBytes, false) != KRO_S_OK) {
        state.SkipWithError("no written buffer");
    } else {
        for (auto _ : state) {
            if (allocator->CopyImageData(&buffer, out.data(), 0, kBytes, true) != KRO_S_OK) {
                state.SkipWithError("copy refused");
                break;
            }
            // Tells the compiler that memory may have been read, so that it cannot drop copies
            // whose result nobody uses.
            benchmark::ClobberMemory();
        }
    }
    if (buffer != nullptr) buffer->Release();
    Bytes(state, kBytes, mapped ? "CopyImageData out of a file-mapped buffer" : "CopyImageData out");
    DeleteKroBufferAllocator(allocator);
}

void CopyOut_gegl(benchmark::State& state) {
    if (!StartGegl(state, kLargeCache)) return;
    kro_bench::HostBlock out(kBytes, 2);
    GeglBuffer* buffer = gegl_buffer_new(&kRect, Rgba());
    // Written once outside the timing, so that the reads below meet stored pixels and not the
    // empty tiles of a new buffer.
    gegl_buffer_set(buffer, &kRect, 0, Rgba(), Host().data(), GEGL_AUTO_ROWSTRIDE);
    for (auto _ : state) {
        // Scale 1.0 reads the pixels unresampled. The rectangle is exactly the buffer's extent, so
        // the abyss policy for pixels outside it never applies.
        gegl_buffer_get(buffer, &kRect, 1.0, Rgba(), out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        benchmark::ClobberMemory();
    }
    g_object_unref(buffer);
    Bytes(state, kBytes, "gegl_buffer_get");
}

void Memcpy(benchmark::State& state) {
    kro_bench::HostBlock image(kBytes, 2);
    for (auto _ : state) {
        std::memcpy(image.data(), Host().data(), kBytes);
        benchmark::ClobberMemory();
    }
    Bytes(state, kBytes, "memcpy between touched pages");
}

// (c) Image i of 16, read whole, then let go of again.
void RoundRobin_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    kro_bench::HostBlock out(kBytes, 2);
    std::vector<IImageBuffer*> images;
    // If the out block could not be had, the loop ends at once, the list stays short and the size
    // check below skips the case.
    for (int i = 0; i < kImages && out; ++i) {
        IImageBuffer* buffer = nullptr;
        if (Create(allocator, &buffer, true) != KRO_S_OK) break;
        if (allocator->CopyImageData(&buffer, Host().data(), 0, kBytes, false) != KRO_S_OK) {
            // This buffer is not in the list yet, so the cleanup at the end would miss it.
            buffer->Release();
            break;
        }
        images.push_back(buffer);
        buffer->AddRef();
        buffer->Release();  // swapped out
    }
    if (images.size() != kImages) state.SkipWithError("could not keep 16 file-mapped buffers");
    size_t next = 0;
    for (auto _ : state) {
        if (images.size() != kImages) break;
        // A reference, because CopyImageData takes the address of the handle: it gets the list's
        // own slot, not a copy of it.
        IImageBuffer*& buffer = images[next];
        // After image 15 comes image 0, so an image is read again only when the 15 others have had
        // their turn.
        next = (next + 1) % kImages;
        if (allocator->CopyImageData(&buffer, out.data(), 0, kBytes, true) != KRO_S_OK) {
            state.SkipWithError("copy refused");
            break;
        }
        // The pair leaves the reference count as it was, so the buffer stays alive for its last
        // Release after the loop. As in the setup, it is this Release that swaps the storage out.
        buffer->AddRef();
        buffer->Release();
        benchmark::ClobberMemory();
    }
    for (IImageBuffer* buffer : images) buffer->Release();
    Bytes(state, kBytes, "16 swapped-out file-mapped buffers: CopyImageData out (swap in) + swap out");
    DeleteKroBufferAllocator(allocator);
}

void RoundRobin_gegl(benchmark::State& state) {
    // The 16 images need 768000000 bytes and this cache holds 268435456, so a full round cannot be
    // served from memory alone.
    if (!StartGegl(state, kSmallCache)) return;
    kro_bench::HostBlock out(kBytes, 2);
    std::vector<GeglBuffer*> images;
    for (int i = 0; i < kImages; ++i) {
        images.push_back(gegl_buffer_new(&kRect, Rgba()));
        gegl_buffer_set(images.back(), &kRect, 0, Rgba(), Host().data(), GEGL_AUTO_ROWSTRIDE);
    }
    // One pass first, so that every image has been through the swap.
    for (GeglBuffer* buffer : images)
        gegl_buffer_get(buffer, &kRect, 1.0, Rgba(), out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    size_t next = 0;
    for (auto _ : state) {
        gegl_buffer_get(images[next], &kRect, 1.0, Rgba(), out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        next = (next + 1) % kImages;
        benchmark::ClobberMemory();
    }
    for (GeglBuffer* buffer : images) g_object_unref(buffer);
    // Puts the process-wide size back once the images are gone, so the small cache does not
    // outlast this case.
    g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(kLargeCache), nullptr);
    // The 256 MiB is plain text here and has to be changed together with kSmallCache.
    const std::string label =
        "16 GeglBuffers, tile cache 256 MiB, swap on local disk, " + SwapCompression() + ": gegl_buffer_get";
    Bytes(state, kBytes, label.c_str());
}

// The same 16 reads from raw sections: unmap the previous view, map the next.
void RoundRobin_raw(benchmark::State& state) {
    kro_bench::HostBlock out(kBytes, 2);
    std::vector<int> fds;
    for (int i = 0; i < kImages; ++i) {
        const int fd = kro_bench::RawSection("raw-round-robin", kBytes);
        uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, kBytes) : nullptr;
        if (view == nullptr) {
            // A section whose mapping failed has not reached the list, so it is closed here; the
            // list holds only filled sections.
            if (fd >= 0) close(fd);
            break;
        }
        std::memcpy(view, Host().data(), kBytes);
        // The pixels outlive the view, since the open descriptor keeps the section and its pages.
        kro_bench::RawUnmap(view, kBytes);
        fds.push_back(fd);
    }
    if (fds.size() != kImages) state.SkipWithError("no sections");
    size_t next = 0;
    for (auto _ : state) {
        if (fds.size() != kImages) break;
        uint8_t* view = kro_bench::RawMap(fds[next], kBytes);
        next = (next + 1) % kImages;
        if (view == nullptr) {
            state.SkipWithError("no view");
            break;
        }
        std::memcpy(out.data(), view, kBytes);
        kro_bench::RawUnmap(view, kBytes);
        benchmark::ClobberMemory();
    }
    for (int fd : fds) close(fd);
    Bytes(state, kBytes, "16 memfds: mmap + memcpy out + msync + munmap");
}

}  // namespace

// The last argument becomes the mapped parameter. The word before it only labels the case, and
// Name replaces the resulting name.
BENCHMARK_CAPTURE(CopyInNew_library, contiguous, false)
    ->Name("PeerCopyInNew4000x3000x4/library")
    ->UseRealTime();
BENCHMARK(CopyInNew_gegl)->Name("PeerCopyInNew4000x3000x4/gegl")->UseRealTime();
// The same memcpy is registered in each group, so that every comparison has a floor measured close
// to it in time.
BENCHMARK(Memcpy)->Name("PeerCopyInNew4000x3000x4/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(CopyInNew_library, mapped, true)
    ->Name("PeerCopyInNewMapped4000x3000x4/library")
    ->UseRealTime();
BENCHMARK(CopyInNew_gegl)->Name("PeerCopyInNewMapped4000x3000x4/gegl")->UseRealTime();
BENCHMARK(Memcpy)->Name("PeerCopyInNewMapped4000x3000x4/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(CopyOut_library, contiguous, false)->Name("PeerCopyOut4000x3000x4/library")->UseRealTime();
BENCHMARK(CopyOut_gegl)->Name("PeerCopyOut4000x3000x4/gegl")->UseRealTime();
BENCHMARK(Memcpy)->Name("PeerCopyOut4000x3000x4/memcpy")->UseRealTime();
BENCHMARK_CAPTURE(CopyOut_library, mapped, true)->Name("PeerCopyOutMapped4000x3000x4/library")->UseRealTime();
BENCHMARK(CopyOut_gegl)->Name("PeerCopyOutMapped4000x3000x4/gegl")->UseRealTime();
BENCHMARK(Memcpy)->Name("PeerCopyOutMapped4000x3000x4/memcpy")->UseRealTime();
BENCHMARK(RoundRobin_library)->Name("PeerSwappedRead16x4000x3000x4/library")->UseRealTime();
// Wall time counts here: CPU time would leave out the waits for the swap file.
BENCHMARK(RoundRobin_gegl)->Name("PeerSwappedRead16x4000x3000x4/gegl")->UseRealTime();
BENCHMARK(RoundRobin_raw)->Name("PeerSwappedRead16x4000x3000x4/raw")->UseRealTime();
BENCHMARK(Memcpy)->Name("PeerSwappedRead16x4000x3000x4/memcpy")->UseRealTime();
