// A swap cycle of a file-mapped buffer (AddRef, Release to 1, Lock, Unlock)
// against the primitives it needs: flush and unmap, map, commit (nothing on
// POSIX: the section's pages exist once it is sized) and the row table.
// 8000 x 6000 has four times the pixels and twice the rows of 4000 x 3000,
// 16000 x 3000 four times the pixels and the same rows: no pixel is copied,
// so the cost follows the rows.
//
// A cycle touches no pixel; its twins swap in through CopyImageData, or
// through Lock with the host copying through the pointer it is handed, and
// read or write every byte, against the raw unmap, map and memcpy of the same
// bytes, the floor candidates, and a memcpy between touched pages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "KroBufferAllocator.h"
#include "host_memory.h"
#include "raw_sections.h"

namespace {

size_t Bytes(int32_t w, int32_t h) { return static_cast<size_t>(w) * h * 4; }

// Every byte of the image read out to the host, or written from it.
void CopyPixels(bool out, uint8_t* image, uint8_t* host, size_t bytes) {
    if (out)
        std::memcpy(host, image, bytes);
    else
        std::memcpy(image, host, bytes);
}

// A file-mapped buffer whose pixels were written once, swapped out.
class SwappedOutBuffer {
public:
    SwappedOutBuffer(int32_t w, int32_t h, const uint8_t* fill) {
        m_allocator = CreateKroBufferAllocator();
        if (m_allocator->CreateFileMappingImageBuffer(&m_buffer, w, h, 4, Contiguous) != KRO_S_OK) {
            m_buffer = nullptr;
            return;
        }
        if (fill != nullptr && m_allocator->CopyImageData(&m_buffer, const_cast<uint8_t*>(fill), 0,
                                                          Bytes(w, h), false) != KRO_S_OK) {
            m_buffer->Release();
            m_buffer = nullptr;
            return;
        }
        SwapOut();
    }
    ~SwappedOutBuffer() {
        if (m_buffer != nullptr) m_buffer->Release();
        DeleteKroBufferAllocator(m_allocator);
    }
    SwappedOutBuffer(const SwappedOutBuffer&) = delete;
    SwappedOutBuffer& operator=(const SwappedOutBuffer&) = delete;

    // The host lets go of its second reference: the view is unmapped.
    void SwapOut() {
        m_buffer->AddRef();
        m_buffer->Release();
    }
    bool Copy(uint8_t* host, size_t bytes, bool out) {
        return m_allocator->CopyImageData(&m_buffer, host, 0, bytes, out) == KRO_S_OK;
    }

    IImageBuffer* buffer() const { return m_buffer; }

private:
    IBufferAllocator* m_allocator = nullptr;
    IImageBuffer* m_buffer = nullptr;
};

void SwapCycle(benchmark::State& state, int32_t w, int32_t h, const uint8_t* fill) {
    SwappedOutBuffer image(w, h, fill);
    IImageBuffer* buffer = image.buffer();
    if (buffer == nullptr) {
        state.SkipWithError("no file-mapped buffer");
        return;
    }
    void* storage = nullptr;
    int32_t lw, lh;
    for (auto _ : state) {
        buffer->AddRef();
        buffer->Release();                 // leaves 1: swapped out
        buffer->Lock(&storage, &lw, &lh);  // swapped in
        benchmark::DoNotOptimize(storage);
        buffer->Unlock();
    }
    state.SetLabel(fill != nullptr ? "pixels written; AddRef + Release (swap out) + Lock (swap in) + Unlock"
                                   : "AddRef + Release (swap out) + Lock (swap in) + Unlock");
}

void SwapCycleEmpty(benchmark::State& state, int32_t w, int32_t h) { SwapCycle(state, w, h, nullptr); }

// A Lock that touches no pixel of a buffer whose pixels were written: what
// mapping the swapped-in view at once costs a host that reads a row or two.
void SwapCycleWritten(benchmark::State& state, int32_t w, int32_t h) {
    kro_bench::HostBlock host(Bytes(w, h));
    SwapCycle(state, w, h, host.data());
}

// The raw section mapped, with its row table, and the cycle the library makes.
class RawSwapped {
public:
    RawSwapped(int32_t w, int32_t h) : m_h(h), m_rowBytes(static_cast<size_t>(w) * 4), m_bytes(Bytes(w, h)) {
        m_fd = kro_bench::RawSection("raw-swap", m_bytes);
        m_view = m_fd >= 0 ? kro_bench::RawMap(m_fd, m_bytes) : nullptr;
        if (m_view != nullptr) m_lines = kro_bench::RawRowTable(m_view, h, m_rowBytes);
    }
    ~RawSwapped() {
        delete[] m_lines;
        if (m_view != nullptr) munmap(m_view, m_bytes);
        if (m_fd >= 0) close(m_fd);
    }
    RawSwapped(const RawSwapped&) = delete;
    RawSwapped& operator=(const RawSwapped&) = delete;

    explicit operator bool() const { return m_lines != nullptr; }
    uint8_t* view() const { return m_view; }
    uint8_t** lines() const { return m_lines; }

    int fd() const { return m_fd; }

    // Flush and unmap, map again (every page at once with `populate`),
    // rebuild the row table.
    bool Cycle(bool populate = false) {
        kro_bench::RawUnmap(m_view, m_bytes);
        delete[] m_lines;
        m_lines = nullptr;
        m_view = kro_bench::RawMap(m_fd, m_bytes, populate);
        if (m_view != nullptr) m_lines = kro_bench::RawRowTable(m_view, m_h, m_rowBytes);
        return m_lines != nullptr;
    }

private:
    int32_t m_h;
    size_t m_rowBytes, m_bytes;
    int m_fd = -1;
    uint8_t* m_view = nullptr;
    uint8_t** m_lines = nullptr;
};

void RawSwapCycle(benchmark::State& state, int32_t w, int32_t h) {
    RawSwapped raw(w, h);
    if (!raw) {
        state.SkipWithError("no section");
        return;
    }
    for (auto _ : state) {
        if (!raw.Cycle()) {
            state.SkipWithError("no view");
            break;
        }
        benchmark::DoNotOptimize(raw.lines());
    }
    state.SetLabel("msync + munmap + mmap + row table");
}

// Swap out, then CopyImageData swaps in and reads (out) or writes every byte.
void SwapInCopy(benchmark::State& state, int32_t w, int32_t h, bool out) {
    const size_t bytes = Bytes(w, h);
    kro_bench::HostBlock host(bytes);
    SwappedOutBuffer image(w, h, host.data());
    if (!host || image.buffer() == nullptr) {
        state.SkipWithError("no file-mapped buffer");
        return;
    }
    for (auto _ : state) {
        image.SwapOut();
        if (!image.Copy(host.data(), bytes, out)) {
            state.SkipWithError("copy refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(out ? "Release to 1 (swap out) + CopyImageData out (swap in, read all)"
                       : "Release to 1 (swap out) + CopyImageData in (swap in, write all)");
}

// Swap out, then Lock swaps in and the host reads (out) or writes every byte
// through the pointer it was handed, then Unlock.
void SwapInLock(benchmark::State& state, int32_t w, int32_t h, bool out) {
    const size_t bytes = Bytes(w, h);
    kro_bench::HostBlock host(bytes);
    SwappedOutBuffer image(w, h, host.data());
    if (!host || image.buffer() == nullptr) {
        state.SkipWithError("no file-mapped buffer");
        return;
    }
    void* storage = nullptr;
    int32_t lw, lh;
    for (auto _ : state) {
        image.SwapOut();
        if (!image.buffer()->Lock(&storage, &lw, &lh)) {
            state.SkipWithError("Lock failed");
            break;
        }
        CopyPixels(out, static_cast<uint8_t*>(storage), host.data(), bytes);
        benchmark::ClobberMemory();
        image.buffer()->Unlock();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(out ? "Release to 1 (swap out) + Lock (swap in) + memcpy out + Unlock"
                       : "Release to 1 (swap out) + Lock (swap in) + memcpy in + Unlock");
}

// How the raw model reaches the pages after the cycle: through the new view
// as it faults them, or one of the floor candidates: the view populated in
// one call (madvise, or MAP_POPULATE at mmap), or pread / pwrite of the
// section, leaving the view untouched.
enum class Reach { Faulting, PopulateAdvice, MapPopulate, File };

std::string ReachLabel(Reach reach, bool out) {
    switch (reach) {
        case Reach::PopulateAdvice:
            return out ? " + madvise(MADV_POPULATE_READ) + memcpy out"
                       : " + madvise(MADV_POPULATE_WRITE) + memcpy in";
        case Reach::MapPopulate: return out ? " (MAP_POPULATE) + memcpy out" : " (MAP_POPULATE) + memcpy in";
        case Reach::File: return out ? " + pread of the section" : " + pwrite of the section";
        default: return out ? " + memcpy out" : " + memcpy in";
    }
}

void RawSwapInCopy(benchmark::State& state, int32_t w, int32_t h, bool out, Reach reach) {
    const size_t bytes = Bytes(w, h);
    kro_bench::HostBlock host(bytes);
    RawSwapped raw(w, h);
    if (!host || !raw) {
        state.SkipWithError("no section");
        return;
    }
    std::memcpy(raw.view(), host.data(), bytes);
    for (auto _ : state) {
        if (!raw.Cycle(reach == Reach::MapPopulate)) {
            state.SkipWithError("no view");
            break;
        }
        if (reach == Reach::PopulateAdvice) kro_bench::RawPopulate(raw.view(), bytes, !out);
        bool copied = true;
        if (reach == Reach::File)
            copied = out ? kro_bench::RawReadAt(raw.fd(), host.data(), bytes)
                         : kro_bench::RawWriteAt(raw.fd(), host.data(), bytes);
        else
            CopyPixels(out, raw.view(), host.data(), bytes);
        if (!copied) {
            state.SkipWithError("pread or pwrite failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("msync + munmap + mmap + row table" + ReachLabel(reach, out));
}

// The same cycle and copy on a section of reserved huge pages: unmap, map
// again, memcpy through the view.
void RawSwapInCopyHugetlb(benchmark::State& state, int32_t w, int32_t h, bool out) {
    const size_t bytes = Bytes(w, h), length = kro_bench::HugeRounded(bytes);
    kro_bench::HostBlock host(bytes);
    const int fd = kro_bench::RawHugeSection("raw-swap-hugetlb", bytes);
    uint8_t* view = fd >= 0 ? kro_bench::RawMap(fd, length) : nullptr;
    if (!host || view == nullptr) {
        if (fd >= 0) close(fd);
        state.SkipWithError("no reserved huge pages can hold it");
        return;
    }
    std::memcpy(view, host.data(), bytes);
    for (auto _ : state) {
        munmap(view, length);
        view = kro_bench::RawMap(fd, length);
        uint8_t** lines =
            view != nullptr ? kro_bench::RawRowTable(view, h, static_cast<size_t>(w) * 4) : nullptr;
        if (lines == nullptr) {
            state.SkipWithError("no view");
            break;
        }
        CopyPixels(out, view, host.data(), bytes);
        benchmark::ClobberMemory();
        delete[] lines;
    }
    if (view != nullptr) munmap(view, length);
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(out ? "hugetlb section: munmap + mmap + row table + memcpy out"
                       : "hugetlb section: munmap + mmap + row table + memcpy in");
}

void Memcpy(benchmark::State& state, int32_t w, int32_t h) {
    const size_t bytes = Bytes(w, h);
    kro_bench::HostBlock host(bytes), image(bytes, 2);
    for (auto _ : state) {
        std::memcpy(host.data(), image.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel("memcpy between touched pages");
}

void RawSwapInCopyFaulting(benchmark::State& s, int32_t w, int32_t h, bool out) {
    RawSwapInCopy(s, w, h, out, Reach::Faulting);
}
void RawSwapInCopyPopulateAdvice(benchmark::State& s, int32_t w, int32_t h, bool out) {
    RawSwapInCopy(s, w, h, out, Reach::PopulateAdvice);
}
void RawSwapInCopyMapPopulate(benchmark::State& s, int32_t w, int32_t h, bool out) {
    RawSwapInCopy(s, w, h, out, Reach::MapPopulate);
}
void RawSwapInCopyFile(benchmark::State& s, int32_t w, int32_t h, bool out) {
    RawSwapInCopy(s, w, h, out, Reach::File);
}

void Register(const std::string& name, void (*fn)(benchmark::State&, int32_t, int32_t), int32_t w, int32_t h,
              const std::string& suffix = "") {
    benchmark::RegisterBenchmark((name + suffix).c_str(), [=](benchmark::State& s) {
        fn(s, w, h);
    })->UseRealTime();
}

void RegisterCopy(const std::string& name, void (*fn)(benchmark::State&, int32_t, int32_t, bool), int32_t w,
                  int32_t h, bool out, const std::string& suffix = "") {
    benchmark::RegisterBenchmark((name + suffix).c_str(), [=](benchmark::State& s) {
        fn(s, w, h, out);
    })->UseRealTime();
}

std::string Size(int32_t w, int32_t h) { return "/w:" + std::to_string(w) + "/h:" + std::to_string(h); }

// Each library case is followed by its raw model in the same run.
const bool kRegistered = [] {
    for (auto size : {std::pair<int32_t, int32_t>{4000, 3000}, {8000, 6000}, {16000, 3000}}) {
        const std::string group =
            "SwapCycle" + std::to_string(size.first) + "x" + std::to_string(size.second) + "x4";
        Register(group + "/library", SwapCycleEmpty, size.first, size.second);
        Register(group + "/raw", RawSwapCycle, size.first, size.second);
    }
    for (bool out : {true, false}) {
        const std::string group = out ? "SwapInRead4000x3000x4" : "SwapInWrite4000x3000x4";
        RegisterCopy(group + "/library", SwapInCopy, 4000, 3000, out);
        RegisterCopy(group + "/raw", RawSwapInCopyFaulting, 4000, 3000, out);
        RegisterCopy(group + "/floor_populate", RawSwapInCopyPopulateAdvice, 4000, 3000, out);
        RegisterCopy(group + "/floor_mappopulate", RawSwapInCopyMapPopulate, 4000, 3000, out);
        RegisterCopy(group + (out ? "/floor_pread" : "/floor_pwrite"), RawSwapInCopyFile, 4000, 3000, out);
        RegisterCopy(group + "/floor_hugetlb", RawSwapInCopyHugetlb, 4000, 3000, out);
        Register(group + "/memcpy", Memcpy, 4000, 3000);
    }
    // The host's own path: the pixels reached through the pointer Lock hands out.
    Register("SwapCycleWritten4000x3000x4/library", SwapCycleWritten, 4000, 3000);
    Register("SwapCycleWritten4000x3000x4/raw", RawSwapCycle, 4000, 3000);
    for (bool out : {true, false}) {
        const std::string group = out ? "SwapInLockRead4000x3000x4" : "SwapInLockWrite4000x3000x4";
        RegisterCopy(group + "/library", SwapInLock, 4000, 3000, out);
        RegisterCopy(group + "/raw", RawSwapInCopyFaulting, 4000, 3000, out);
        RegisterCopy(group + "/floor_populate", RawSwapInCopyPopulateAdvice, 4000, 3000, out);
        RegisterCopy(group + "/floor_mappopulate", RawSwapInCopyMapPopulate, 4000, 3000, out);
        RegisterCopy(group + "/floor_hugetlb", RawSwapInCopyHugetlb, 4000, 3000, out);
        Register(group + "/memcpy", Memcpy, 4000, 3000);
    }
    // Rows at a fixed width, then pixels at a fixed height.
    for (int32_t h : {750, 1500, 3000, 6000, 12000}) {
        Register("ScaleSwapRows/library", SwapCycleEmpty, 4000, h, Size(4000, h));
        Register("ScaleSwapRows/raw", RawSwapCycle, 4000, h, Size(4000, h));
    }
    for (int32_t w : {1000, 2000, 4000, 8000, 16000}) {
        Register("ScaleSwapPixels/library", SwapCycleEmpty, w, 3000, Size(w, 3000));
        Register("ScaleSwapPixels/raw", RawSwapCycle, w, 3000, Size(w, 3000));
    }
    for (auto size :
         {std::pair<int32_t, int32_t>{500, 375}, {1000, 750}, {2000, 1500}, {4000, 3000}, {8000, 6000}}) {
        const std::string suffix = Size(size.first, size.second);
        RegisterCopy("ScaleSwapInRead/library", SwapInCopy, size.first, size.second, true, suffix);
        RegisterCopy("ScaleSwapInRead/raw", RawSwapInCopyFaulting, size.first, size.second, true, suffix);
        Register("ScaleSwapInRead/memcpy", Memcpy, size.first, size.second, suffix);
    }
    return true;
}();

}  // namespace
