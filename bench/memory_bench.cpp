// File-mapped images where one thread or memory is not enough:
//   three host threads each filling a new file-mapped 4000 x 3000 x 4 image
//   (CreateFileMappingImageBuffer + CopyImageData in + Release) against one
//   thread filling one, and against three raw sections of their own;
//   64 such images (3 GiB) filled, swapped out and read back whole in a
//   child held by a 1 GiB memory cgroup without swap, against the same
//   pattern over ranges of one unlinked file on the local disk and a memcpy
//   of the same bytes between touched pages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "child_scenario.h"
#include "host_memory.h"
#include "raw_sections.h"
#include "tests/limits/cgroup.h"

namespace {

constexpr int32_t kWidth = 4000, kHeight = 3000, kBpp = 4;
constexpr size_t kBytes = size_t{kWidth} * kHeight * kBpp;
constexpr int kThreads = 3;
constexpr int kImages = 64;
constexpr unsigned long long kCgroupLimit = 1ull << 30;
// Ranges of one file start on page boundaries.
constexpr size_t kStride = (kBytes + 4095) / 4096 * 4096;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const uint8_t* Host() {
    static kro_bench::HostBlock& host = *new kro_bench::HostBlock(kBytes);
    return host.data();
}

// ---- fills on several threads -------------------------------------------------

bool LibraryFill(IBufferAllocator* allocator, const uint8_t* host) {
    IImageBuffer* buffer = nullptr;
    if (allocator->CreateFileMappingImageBuffer(&buffer, kWidth, kHeight, kBpp, Contiguous) != KRO_S_OK)
        return false;
    const bool copied =
        allocator->CopyImageData(&buffer, const_cast<uint8_t*>(host), 0, kBytes, false) == KRO_S_OK;
    buffer->Release();
    return copied;
}

bool RawFill(const uint8_t* host) {
    const int fd = kro_bench::RawSection("raw-thread-fill", kBytes);
    uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, kBytes) : nullptr;
    if (view != nullptr) {
        std::memcpy(view, host, kBytes);
        kro_bench::RawUnmap(view, kBytes);
    }
    if (fd >= 0) close(fd);
    return view != nullptr;
}

// `threads` threads each make one fill at once; the time is until the last ends.
template <typename FillOne>
void Fills(benchmark::State& state, int threads, FillOne fill, const char* label) {
    const uint8_t* host = Host();
    for (auto _ : state) {
        std::vector<char> ok(static_cast<size_t>(threads), 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { ok[t] = fill(host); });
        for (std::thread& worker : workers) worker.join();
        for (char filled : ok)
            if (!filled) state.SkipWithError("a fill failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * threads *
                            static_cast<int64_t>(kBytes));
    state.SetLabel(label);
}

void BM_FillThreads_library(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    Fills(
        state, kThreads, [allocator](const uint8_t* host) { return LibraryFill(allocator, host); },
        "3 threads, each CreateFileMappingImageBuffer + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

void BM_FillThreads_single(benchmark::State& state) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    Fills(
        state, 1, [allocator](const uint8_t* host) { return LibraryFill(allocator, host); },
        "1 thread, CreateFileMappingImageBuffer + CopyImageData in + Release");
    DeleteKroBufferAllocator(allocator);
}

void BM_FillThreads_raw(benchmark::State& state) {
    Fills(state, kThreads, RawFill, "3 threads, each memfd + ftruncate + mmap + memcpy + munmap + close");
}

// ---- more than memory ---------------------------------------------------------

// Where the raw model keeps its file: KRO_BENCH_DIR, else /var/tmp.
std::string ScratchDirectory() {
    const char* dir = std::getenv("KRO_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

// The child's report: the seconds spent in the measured calls, on stdout.
int Report(double seconds) {
    std::printf("%.9f\n", seconds);
    std::fflush(stdout);
    return 0;
}

// Exit codes of the child, named for the parent's message.
enum ChildExit { kOk = 0, kNoStorage = 2, kCopyRefused = 3, kBytesDiffer = 4 };

// 64 file-mapped images each filled with its own pattern and swapped out,
// then each read back whole (and swapped out again) and compared. The
// patterns are made and compared outside the time measured.
int MoreThanMemoryLibrary() {
    kro_bench::HostBlock pattern(kBytes), back(kBytes, 2);
    if (!pattern || !back) return kNoStorage;
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    std::vector<IImageBuffer*> images;
    double seconds = 0;
    int result = kOk;
    for (int i = 0; i < kImages && result == kOk; ++i) {
        kro_bench::FillNoise(pattern.data(), kBytes, static_cast<uint64_t>(i) + 1);
        const Clock::time_point start = Clock::now();
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, kWidth, kHeight, kBpp, Contiguous) != KRO_S_OK) {
            result = kNoStorage;
            break;
        }
        images.push_back(buffer);
        if (allocator->CopyImageData(&buffer, pattern.data(), 0, kBytes, false) != KRO_S_OK)
            result = kCopyRefused;
        buffer->AddRef();
        buffer->Release();  // swapped out
        seconds += Since(start);
    }
    for (int i = 0; i < static_cast<int>(images.size()) && result == kOk; ++i) {
        const Clock::time_point start = Clock::now();
        if (allocator->CopyImageData(&images[i], back.data(), 0, kBytes, true) != KRO_S_OK)
            result = kCopyRefused;
        images[i]->AddRef();
        images[i]->Release();
        seconds += Since(start);
        kro_bench::FillNoise(pattern.data(), kBytes, static_cast<uint64_t>(i) + 1);
        if (result == kOk && std::memcmp(pattern.data(), back.data(), kBytes) != 0) result = kBytesDiffer;
    }
    for (IImageBuffer* buffer : images) buffer->Release();
    DeleteKroBufferAllocator(allocator);
    return result == kOk ? Report(seconds) : result;
}

// The same over ranges of one unlinked file on the local disk, each range
// mapped, written or read whole and unmapped as a swap-out does.
int MoreThanMemoryRaw() {
    kro_bench::HostBlock pattern(kBytes), back(kBytes, 2);
    const int fd = open(ScratchDirectory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (!pattern || !back || fd < 0) return kNoStorage;
    double seconds = 0;
    int result = kOk;
    const auto pass = [&](bool out) {
        for (int i = 0; i < kImages && result == kOk; ++i) {
            kro_bench::FillNoise(pattern.data(), kBytes, static_cast<uint64_t>(i) + 1);
            const Clock::time_point start = Clock::now();
            const off_t at = static_cast<off_t>(i) * static_cast<off_t>(kStride);
            if (!out && fallocate(fd, 0, at, static_cast<off_t>(kBytes)) != 0) {
                result = kNoStorage;
                break;
            }
            void* view = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
            if (view == MAP_FAILED) {
                result = kNoStorage;
                break;
            }
            std::memcpy(out ? back.data() : static_cast<uint8_t*>(view),
                        out ? static_cast<uint8_t*>(view) : pattern.data(), kBytes);
            kro_bench::RawUnmap(static_cast<uint8_t*>(view), kBytes);
            seconds += Since(start);
            if (out && std::memcmp(pattern.data(), back.data(), kBytes) != 0) result = kBytesDiffer;
        }
    };
    pass(false);
    pass(true);
    close(fd);
    return result == kOk ? Report(seconds) : result;
}

const bool kChildren = kro_bench::RegisterChildScenario("more-than-memory-library", MoreThanMemoryLibrary) &&
                       kro_bench::RegisterChildScenario("more-than-memory-raw", MoreThanMemoryRaw);

std::string Self() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Runs the scenario in a child of this binary inside a new 1 GiB memory
// cgroup and reports the child's own time; skipped with the reason where no
// cgroup can be made, an error where the child fails or is killed.
void InCgroup(benchmark::State& state, const char* scenario, const char* label) {
    const kro_test::Cgroup cgroup = kro_test::MakeCgroup(kCgroupLimit, "kro-bench");
    if (cgroup.dir.empty()) {
        state.SkipWithError(
            "skipped: no memory cgroup can be made here (needs the cgroup v1 memory controller "
            "or a v2 parent that delegates memory, and the right to write to it)");
        return;
    }
    const std::string self = Self();
    const std::string flag = std::string("--kro_child=") + scenario;
    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        // The child writes one line: the pipe holds it until the child is waited for.
        const kro_test::ChildEnd end = kro_test::RunInCgroup(cgroup, [&] {
            dup2(out[1], STDOUT_FILENO);
            execl(self.c_str(), self.c_str(), flag.c_str(), static_cast<char*>(nullptr));
        });
        close(out[1]);
        std::string text;
        char chunk[64];
        for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        close(out[0]);
        if (end.status == -1 || !end.joined || !end.told) {
            state.SkipWithError(end.status == -1 ? "no child process"
                                                 : "the child could not join the memory cgroup");
            break;
        }
        if (WIFSIGNALED(end.status)) {
            state.SkipWithError(("killed by signal " + std::to_string(WTERMSIG(end.status)) +
                                 (WTERMSIG(end.status) == SIGKILL ? " (the out-of-memory killer)" : "") +
                                 " in a 1 GiB memory cgroup")
                                    .c_str());
            break;
        }
        if (WEXITSTATUS(end.status) != kOk) {
            static const char* const reasons[] = {"", "", "no storage", "a copy was refused",
                                                  "bytes read back differ"};
            const int code = WEXITSTATUS(end.status);
            state.SkipWithError(("child failed: " + std::string(code < 5 ? reasons[code] : "exit ") +
                                 (code < 5 ? "" : std::to_string(code)))
                                    .c_str());
            break;
        }
        state.SetIterationTime(std::atof(text.c_str()));
    }
    rmdir(cgroup.dir.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImages *
                            static_cast<int64_t>(kBytes));
    state.SetLabel(label);
}

void BM_MoreThanMemory_library(benchmark::State& state) {
    InCgroup(state, "more-than-memory-library",
             "child in a 1 GiB cgroup: 64 x (CreateFileMappingImageBuffer + CopyImageData in + swap out), "
             "then 64 x (CopyImageData out + swap out)");
}

void BM_MoreThanMemory_raw(benchmark::State& state) {
    InCgroup(
        state, "more-than-memory-raw",
        "child in a 1 GiB cgroup: 64 ranges of one unlinked file on disk: fallocate + mmap + memcpy in + "
        "munmap, then mmap + memcpy out + munmap");
}

void BM_MoreThanMemory_memcpy(benchmark::State& state) {
    kro_bench::HostBlock image(kBytes, 2), back(kBytes, 3);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kImages; ++i) {
            std::memcpy(image.data(), Host(), kBytes);
            benchmark::ClobberMemory();
            std::memcpy(back.data(), image.data(), kBytes);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(Since(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImages *
                            static_cast<int64_t>(kBytes));
    state.SetLabel("64 x (memcpy in + memcpy out) between touched pages");
}

}  // namespace

BENCHMARK(BM_FillThreads_library)->Name("FillThreadsMapped4000x3000x4/library")->UseRealTime();
BENCHMARK(BM_FillThreads_single)->Name("FillThreadsMapped4000x3000x4/single")->UseRealTime();
BENCHMARK(BM_FillThreads_raw)->Name("FillThreadsMapped4000x3000x4/raw")->UseRealTime();
BENCHMARK(BM_MoreThanMemory_library)
    ->Name("MoreThanMemory64x4000x3000x4/library")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoreThanMemory_raw)
    ->Name("MoreThanMemory64x4000x3000x4/raw")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoreThanMemory_memcpy)
    ->Name("MoreThanMemory64x4000x3000x4/memcpy")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
