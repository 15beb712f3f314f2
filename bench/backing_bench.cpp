// What a section's backing costs, memory (memfd) against disk (an unlinked
// file in the swap directory), with memory ample: the raw steps of a
// file-mapped buffer's life on each, beside a memcpy of the same 48 MB.
// Then the library where it reads at the floor (swap-in + read through
// CopyImageData) and fills on several threads (three threads, three new
// images, against one thread and one image).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "host_memory.h"

namespace {

// Each benchmark repeats one stage in the life of a 48,000,000-byte image. The raw cases work on a
// sparse pool file through pwrite, pread or a shared mapping, and a step value selects the stage
// to time. The library cases drive the same kind of work through an allocator, first on one thread
// and then on several. Setup stays outside the timed loops, and a failed step marks its benchmark
// as skipped so that no figure is reported for it. Registration happens in a static initialiser,
// before main starts the runs.
constexpr int32_t kW = 4000, kH = 3000;
constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 4;
// 1 TiB of file length, which costs no storage until ranges are written. It has room for 22,795 of
// the strides by which the first-fill steps advance.
constexpr off_t kPool = off_t{1} << 40;

enum class Backing { Memory, Disk };

// A sparse pool of either backing, as the library makes them.
int OpenPool(Backing backing) {
    // Stays -1 unless a pool was both opened and sized, so callers have a single failure value to
    // test.
    int fd = -1;
    if (backing == Backing::Memory) {
        fd = memfd_create("bench-pool", MFD_CLOEXEC);
    } else {
        const char* dir = std::getenv("KRO_SWAP_DIR");
        // O_TMPFILE creates a file without a name in the given directory, so closing the
        // descriptor is all the cleanup it needs.
        fd = open(dir != nullptr ? dir : "/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd >= 0 && ftruncate(fd, kPool) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Gives the range's storage back and leaves a hole that reads as zeros. The kernel accepts
// PUNCH_HOLE only together with KEEP_SIZE, and the pool's length stays as it was.
void Punch(int fd, off_t at) { fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, kBytes); }

// pwrite may store less than it was asked to, so the loop goes on from where it stopped: after
// 20,000,000 bytes the next call asks for 28,000,000 at 20,000,000 further on. A result of 0
// counts as failure, as the loop would otherwise not advance.
bool WriteAll(int fd, const uint8_t* p, off_t at) {
    size_t done = 0;
    while (done < kBytes) {
        const ssize_t n = pwrite(fd, p + done, kBytes - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The counterpart of WriteAll. Here a result of 0 means the end of the file, which is a failure
// too because the full image was expected.
bool ReadAll(int fd, uint8_t* p, off_t at) {
    size_t done = 0;
    while (done < kBytes) {
        const ssize_t n = pread(fd, p + done, kBytes - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Turns MAP_FAILED, which is not a null pointer, into nullptr so that callers can test the result
// directly. MAP_SHARED makes the view and the descriptor see the same bytes. The offset must be a
// multiple of the page size, which 0 and the 2 MiB-aligned strides are.
uint8_t* Map(int fd, off_t at) {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The raw steps: which one a case times.
enum class Step { FirstFill, FirstFillThroughView, SwapCycle, ReadFaulting, ReadThroughDescriptor, Write };

void Raw(benchmark::State& state, Backing backing, Step step) {
    kro_bench::HostBlock host(kBytes);
    const int fd = OpenPool(backing);
    if (!host || fd < 0) {
        state.SkipWithError("no pool");
        return;
    }
    // Only the first-fill steps move this. The others keep using the range at 0 that is written
    // before the loop.
    off_t at = 0;
    // A range written once, for the steps after a swap-in.
    if (step != Step::FirstFill && step != Step::FirstFillThroughView &&
        (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kBytes) != 0 || !WriteAll(fd, host.data(), 0))) {
        state.SkipWithError("no range");
        close(fd);
        return;
    }
    for (auto _ : state) {
        bool ok = true;
        switch (step) {
            case Step::FirstFill:
            case Step::FirstFillThroughView: {
                // A new range: its blocks reserved where it is on disk, then filled.
                if (backing == Backing::Disk) ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, at, kBytes) == 0;
                if (step == Step::FirstFill) {
                    ok = ok && WriteAll(fd, host.data(), at);
                } else if (uint8_t* v = ok ? Map(fd, at) : nullptr) {
                    // Each page is brought in by a fault at its first write, whereas the
                    // descriptor path leaves that work to pwrite.
                    std::memcpy(v, host.data(), kBytes);
                    munmap(v, kBytes);
                } else {
                    ok = false;
                }
                // Returning the used range is housekeeping and is kept out of the measurement. It
                // also limits the pool's storage to about one image, however many iterations run.
                state.PauseTiming();
                Punch(fd, at);
                // Moves on to a range that has not been used yet, so the next fill again meets new
                // pages. The stride is rounded to 2 MiB: 48,000,000 + 2,097,152 = 50,097,152, cut
                // down to 23 x 2,097,152 = 48,234,496.
                at += static_cast<off_t>(kBytes + (2u << 20)) & ~off_t{(2 << 20) - 1};
                state.ResumeTiming();
                break;
            }
            case Step::SwapCycle:
            case Step::ReadFaulting:
            case Step::ReadThroughDescriptor:
            case Step::Write: {
                // A new view in every iteration stands for the swap-in. The data is already in the
                // pool, but the view has no pages mapped yet, so touching it faults. Mapping and
                // unmapping are part of the time of all four steps.
                uint8_t* v = Map(fd, 0);
                if (v == nullptr) {
                    ok = false;
                    // Leaves the switch only. The test of ok below it ends the loop.
                    break;
                }
                if (step == Step::SwapCycle) {  // a read of every page, as a Lock's user might
                    // One byte per 4,096 is enough to fault a page in: 11,719 reads cover the
                    // 48,000,000 bytes. The volatile access and the use of the sum keep the
                    // compiler from dropping them.
                    unsigned sum = 0;
                    for (size_t i = 0; i < kBytes; i += 4096)
                        sum += static_cast<const volatile uint8_t*>(v)[i];
                    benchmark::DoNotOptimize(sum);
                } else if (step == Step::ReadFaulting) {
                    std::memcpy(host.data(), v, kBytes);
                } else if (step == Step::ReadThroughDescriptor) {
                    // The view stays mapped but untouched, so the copy is made by the kernel
                    // without faults on the view. Comparing this with ReadFaulting shows what
                    // those faults cost.
                    ok = ReadAll(fd, host.data(), 0);
                } else {
                    ok = WriteAll(fd, host.data(), 0);
                }
                // Reached after a failed transfer as well, so a view that was mapped is also
                // unmapped.
                munmap(v, kBytes);
                break;
            }
        }
        if (!ok) {
            state.SkipWithError("a step failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void Memcpy(benchmark::State& state) {
    // Both blocks exist before the loop, so the time is that of the copy alone.
    kro_bench::HostBlock host(kBytes), image(kBytes, 2);
    for (auto _ : state) {
        std::memcpy(host.data(), image.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("memcpy between touched pages");
}

// Swap out, then CopyImageData swaps in and reads every byte.
void SwapInRead(benchmark::State& state) {
    kro_bench::HostBlock host(kBytes);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* b = nullptr;
    // The conditions run in order and stop at the first failure. The copy gives the image contents
    // before its first swap-out.
    if (!host || allocator->CreateFileMappingImageBuffer(&b, kW, kH, 4, Contiguous) != KRO_S_OK ||
        allocator->CopyImageData(&b, host.data(), 0, kBytes, false) != KRO_S_OK) {
        state.SkipWithError("no file-mapped buffer");
        // A buffer can exist here if only the copy failed, and it is released before its allocator
        // is deleted.
        if (b != nullptr) b->Release();
        DeleteKroBufferAllocator(allocator);
        return;
    }
    for (auto _ : state) {
        // The pair brings the count from 1 to 2 and back. The AddRef is needed because a lone
        // Release would drop the last reference and end the buffer instead of swapping it out.
        b->AddRef();
        b->Release();  // one reference: swapped out
        // The last argument is true here, which copies out of the buffer into the host block.
        if (allocator->CopyImageData(&b, host.data(), 0, kBytes, true) != KRO_S_OK) {
            state.SkipWithError("copy refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    b->Release();
    DeleteKroBufferAllocator(allocator);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel("Release to 1 (swap out) + CopyImageData out (swap in, read all)");
}

// nThreads host threads, each creating, filling and releasing one new image.
void Fill(benchmark::State& state, int nThreads) {
    std::vector<std::unique_ptr<kro_bench::HostBlock>> hosts;
    // Each thread has a source block of its own, made before timing starts.
    for (int t = 0; t < nThreads; ++t) hosts.push_back(std::make_unique<kro_bench::HostBlock>(kBytes, t + 1));
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    // Atomic because several fills may set it at the same time. It is read after the loop, when
    // the threads have been joined.
    std::atomic<bool> failed{false};
    const auto fill = [&](int t) {
        IImageBuffer* b = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&b, kW, kH, 4, Contiguous) != KRO_S_OK ||
            allocator->CopyImageData(&b, hosts[static_cast<size_t>(t)]->data(), 0, kBytes, false) != KRO_S_OK)
            failed = true;
        if (b != nullptr) b->Release();
    };
    for (auto _ : state) {
        // The calling thread does share 0, so three threads means two started here and one thread
        // means none. Starting and joining them is part of the measured time.
        std::vector<std::thread> threads;
        for (int t = 1; t < nThreads; ++t) threads.emplace_back(fill, t);
        fill(0);
        // No iteration ends with a fill still running, which also keeps the variables captured by
        // reference alive for the threads.
        for (auto& th : threads) th.join();
    }
    DeleteKroBufferAllocator(allocator);
    if (failed) state.SkipWithError("an image was not filled");
    // An iteration moves one image per thread, so three threads count 144,000,000 bytes.
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kBytes * static_cast<size_t>(nThreads)));
    state.SetLabel(std::to_string(nThreads) +
                   " thread(s), each: create file-mapped image + CopyImageData in + "
                   "Release");
}

// The same with the raw primitive: each thread writes a new range of a memfd
// of its own.
void RawFill(benchmark::State& state, int nThreads) {
    std::vector<std::unique_ptr<kro_bench::HostBlock>> hosts;
    std::vector<int> fds;
    for (int t = 0; t < nThreads; ++t) {
        hosts.push_back(std::make_unique<kro_bench::HostBlock>(kBytes, t + 1));
        fds.push_back(OpenPool(Backing::Memory));
    }
    std::atomic<bool> failed{false};
    const auto fill = [&](int t) {
        const int fd = fds[static_cast<size_t>(t)];
        if (!WriteAll(fd, hosts[static_cast<size_t>(t)]->data(), 0)) failed = true;
        // Makes the range a hole again, so the next iteration can write at offset 0 and still meet
        // new pages. It is timed, as the Release in the library's fill is.
        Punch(fd, 0);
    };
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 1; t < nThreads; ++t) threads.emplace_back(fill, t);
        fill(0);
        for (auto& th : threads) th.join();
    }
    for (int fd : fds) close(fd);
    if (failed) state.SkipWithError("a write failed");
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kBytes * static_cast<size_t>(nThreads)));
    state.SetLabel(std::to_string(nThreads) +
                   " thread(s), each: pwrite into a hole of its own memfd + punch");
}

// Six steps on two backings give twelve groups, each with a raw case and a memcpy case next to it.
// The swap-in read and the threaded fills follow.
void Register() {
    const struct {
        const char* name;
        Step step;
    } steps[] = {
        {"FirstFill", Step::FirstFill},
        {"FirstFillThroughView", Step::FirstFillThroughView},
        {"SwapCycle", Step::SwapCycle},
        {"ReadAfterSwapInFaulting", Step::ReadFaulting},
        {"ReadAfterSwapIn", Step::ReadThroughDescriptor},
        {"WriteAfterSwapIn", Step::Write},
    };
    for (const auto& s : steps) {
        for (Backing backing : {Backing::Memory, Backing::Disk}) {
            const std::string group = std::string(s.name) + (backing == Backing::Memory ? "Memory" : "Disk");
            // Copied to a local so that the lambda captures just the step by value. The table
            // itself is gone by the time the benchmark runs.
            const Step step = s.step;
            benchmark::RegisterBenchmark((group + "/raw").c_str(),
                                         [=](benchmark::State& st) { Raw(st, backing, step); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark((group + "/memcpy").c_str(), Memcpy)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
        }
    }
    benchmark::RegisterBenchmark("SwapInRead/library", SwapInRead)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("SwapInRead/memcpy", Memcpy)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    // Wall-clock time is needed here: by default the benchmark goes by the calling thread's CPU
    // time, which leaves out the work of the threads it starts.
    for (int threads : {1, 3})
        benchmark::RegisterBenchmark(("Fill" + std::to_string(threads) + "Threads/library").c_str(),
                                     [=](benchmark::State& st) { Fill(st, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    for (int threads : {1, 3})
        benchmark::RegisterBenchmark(("Fill" + std::to_string(threads) + "Threads/raw").c_str(),
                                     [=](benchmark::State& st) { RawFill(st, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
}

// The comma expression calls Register and then yields true, so initialising this constant performs
// the registration.
const bool g_registered = (Register(), true);

}  // namespace
