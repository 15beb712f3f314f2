// Frame buffer Lock against the primitives it is built on: the unchanged
// position (a recursive lock and a clock read) and a frame change over
// file-mapped frames (unmapping one view and mapping the next). The frame
// change's twin also reads the frame handed out, as a host that shows it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "KroBufferAllocator.h"
#include "animation/frame_buffer.h"
#include "host_memory.h"
#include "raw_primitives.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 480, kBpp = 4;
// 640 * 480 * 4 = 1228800 bytes per frame.
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * kBpp;

uint32_t RawTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication and the sum is then cut to 32 bits:
    // 5 s and 250000000 ns give 5250. The result wraps to 0 after 2^32 milliseconds, about 49.7
    // days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// A buffer of four process-memory frames on the tick count, whose position
// does not move for the length of the run.
void BM_LockUnchanged_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    allocator->CreateGifBuffer(&buffer);
    auto* gif = static_cast<kro::FrameBuffer*>(buffer);
    gif->InitBufferList(4, 4);
    std::vector<IImageBuffer*> frames(4);
    for (int i = 0; i < 4; ++i) {
        allocator->CreateImageBuffer(&frames[i], 16, 16, 4, Contiguous);
        gif->SetBufferList(i, frames[i], false, false, false);
    }
    gif->m_bAnimate = true;
    gif->SetDelayTime(1000000000);
    void* storage;
    int32_t w, h;
    // The first Lock may hand out the starting frame, and only a Lock that returned true is paired
    // with an Unlock. Taking it here leaves the unchanged position for the loop.
    if (gif->Lock(&storage, &w, &h)) gif->Unlock();
    for (auto _ : state) {
        // Expected to return false, as the position stands still; that is why the loop has no
        // Unlock.
        const bool locked = gif->Lock(&storage, &w, &h);
        benchmark::DoNotOptimize(locked);
    }
    // Checks the run afterwards: true would mean that a frame had come due and that the loop may
    // have timed more than the unchanged path.
    if (gif->Lock(&storage, &w, &h)) state.SkipWithError("the position moved");
    state.SetLabel("CZEMGifBuffer::Lock, frame unchanged");
    gif->Release();
    // These frames were set with all three flags false, and their references are dropped here by
    // hand. FrameChangeMapped passes true as the second flag and makes no Release of its own for
    // its frames.
    for (IImageBuffer* frame : frames) frame->Release();
    DeleteKroBufferAllocator(allocator);
}

void BM_LockUnchanged_raw(benchmark::State& state) {
    kro_bench::RawRecursiveMutex mutex;
    for (auto _ : state) {
        mutex.Lock();
        const uint32_t now = RawTickCount();
        benchmark::DoNotOptimize(now);
        mutex.Unlock();
    }
    state.SetLabel("recursive mutex + clock_gettime");
}

// Every iteration moves to the next of two file-mapped frames: the previous
// one is swapped out, the due one swapped in and handed out.
void FrameChangeMapped(benchmark::State& state, bool read) {
    // Serves twice: as the source of the frames' pixels and, in the reading case, as the target of
    // the copy.
    kro_bench::HostBlock host(kFrameBytes);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    allocator->CreateGifBuffer(&buffer);
    auto* gif = static_cast<kro::FrameBuffer*>(buffer);
    gif->InitBufferList(2, 2);
    gif->SetReleaseBuffer(true);
    for (int i = 0; i < 2; ++i) {
        IImageBuffer* frame = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&frame, kWidth, kHeight, kBpp, Contiguous) != KRO_S_OK) {
            state.SkipWithError("file-mapped image buffers are not in this build");
            gif->Release();
            DeleteKroBufferAllocator(allocator);
            return;
        }
        // Filled before being handed over, so that the loop swaps and reads pages that were really
        // written.
        allocator->CopyImageData(&frame, host.data(), 0, kFrameBytes, false);
        gif->SetBufferList(i, frame, false, true, false);
    }
    gif->m_bAnimate = true;
    // A delay of 1 against a time that rises by 1 per iteration makes a new frame due at each
    // Lock.
    gif->SetDelayTime(1);
    uint32_t time = 0;
    void* storage;
    int32_t w, h;
    for (auto _ : state) {
        // Setting the time by hand ties the frame changes to the iteration count and not to how
        // fast the loop runs.
        gif->m_dwFixedTime = time++;
        // False is an error here, the reverse of BM_LockUnchanged_library, because it would mean
        // that no change was timed.
        if (!gif->Lock(&storage, &w, &h)) {
            state.SkipWithError("Lock handed out nothing");
            break;
        }
        // Copied before Unlock, while the frame is still held and storage points to a mapped view.
        if (read) std::memcpy(host.data(), storage, kFrameBytes);
        benchmark::DoNotOptimize(storage);
        gif->Unlock();
    }
    if (read) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
    state.SetLabel(read ? "CZEMGifBuffer::Lock, next mapped frame, read whole"
                        : "CZEMGifBuffer::Lock, next mapped frame");
    gif->Release();
    DeleteKroBufferAllocator(allocator);
}

// What the change needs at the least: flush and unmap the previous view,
// map the next section.
void RawFrameChangeMapped(benchmark::State& state, bool read) {
    kro_bench::HostBlock host(kFrameBytes);
    int fds[2];
    for (int& fd : fds) {
        fd = memfd_create("gif-bench", MFD_CLOEXEC);
        // A new memfd is empty; without the ftruncate, touching the mapped pages would raise
        // SIGBUS.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFrameBytes)) != 0) {
            state.SkipWithError("no memfd section");
            return;
        }
        // MAP_SHARED sends the writes to the section itself, so they survive the munmap. With a
        // private mapping, later views would read zeros.
        void* frame = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (frame != MAP_FAILED) {
            std::memcpy(frame, host.data(), kFrameBytes);
            munmap(frame, kFrameBytes);
        }
    }
    void* view = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    // Frame 0 is already mapped, so the first change goes to frame 1; the XOR below then
    // alternates 0, 1, 0, 1.
    int next = 1;
    for (auto _ : state) {
        // MS_ASYNC asks for the write-back without waiting for it.
        msync(view, kFrameBytes, MS_ASYNC);
        munmap(view, kFrameBytes);
        view = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[next], 0);
        if (read && view != MAP_FAILED) std::memcpy(host.data(), view, kFrameBytes);
        benchmark::DoNotOptimize(view);
        next ^= 1;
    }
    if (read) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
    state.SetLabel(read ? "msync + munmap + mmap + memcpy out" : "msync + munmap + mmap");
    // The loop leaves its last view mapped, and this unmaps it.
    munmap(view, kFrameBytes);
    for (int fd : fds) close(fd);
}

void BM_FrameChangeMapped_library(benchmark::State& s) { FrameChangeMapped(s, false); }
void BM_FrameChangeMapped_raw(benchmark::State& s) { RawFrameChangeMapped(s, false); }
void BM_FrameChangeMappedRead_library(benchmark::State& s) { FrameChangeMapped(s, true); }
void BM_FrameChangeMappedRead_raw(benchmark::State& s) { RawFrameChangeMapped(s, true); }

}  // namespace

BENCHMARK(BM_LockUnchanged_library)->Name("GifLockUnchanged/library");
BENCHMARK(BM_LockUnchanged_raw)->Name("GifLockUnchanged/raw");
BENCHMARK(BM_FrameChangeMapped_library)->Name("GifFrameChangeMapped/library");
BENCHMARK(BM_FrameChangeMapped_raw)->Name("GifFrameChangeMapped/raw");
BENCHMARK(BM_FrameChangeMappedRead_library)->Name("GifFrameChangeMappedRead/library")->UseRealTime();
BENCHMARK(BM_FrameChangeMappedRead_raw)->Name("GifFrameChangeMappedRead/raw")->UseRealTime();
