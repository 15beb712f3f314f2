// A host whose images outgrow its memory: run by swap_limit_test.cpp in a
// child that a 1 GiB memory cgroup without swap holds. It creates file-mapped
// 4000 x 3000 x 4 images (argv[1] of them, 64 by default: 3 GiB), fills each
// with a pattern of its own, swaps each out (back to one reference), reads
// every one back twice and releases them all; then no pool file of the swap
// directory may be left open. Only the public interface, as a host uses it.
// Each failed check ends the process with its own exit code; success prints
// the seconds taken and exits 0.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CZEMImageBuffer.h"
#include "KroBufferAllocator.h"

namespace {

constexpr int32_t kW = 4000, kH = 3000, kBpp = 4;
constexpr uint64_t kBytes = uint64_t{kW} * kH * kBpp;

void Check(bool ok, int code, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "swap host: %s (exit %d)\n", what, code);
    std::_Exit(code);
}

void Pattern(std::vector<uint32_t>& words, uint32_t image) {
    uint32_t x = image * 2654435761u + 1;
    for (uint32_t& w : words) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        w = x;
    }
}

// Descriptors naming a file in dir (the disk pools), and memfd pools.
void CountPools(const std::string& dir, int* pnDisk, int* pnMemory) {
    *pnDisk = *pnMemory = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = readdir(fds)) {
        char link[PATH_MAX] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof(link) - 1) <= 0) continue;
        if (std::strncmp(link, dir.c_str(), dir.size()) == 0 && link[dir.size()] == '/') ++*pnDisk;
        if (std::strncmp(link, "/memfd:KroBufferAllocator", 25) == 0) ++*pnMemory;
    }
    closedir(fds);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 64;
    const char* named = std::getenv("KRO_SWAP_DIR");
    const std::string dir = named != nullptr ? named : "/var/tmp";
    const auto start = std::chrono::steady_clock::now();
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    Check(allocator != nullptr, 2, "no allocator");
    std::vector<uint32_t> words(kBytes / 4), back(kBytes / 4);
    std::vector<IImageBuffer*> images;
    for (int i = 0; i < count; ++i) {
        IImageBuffer* b = nullptr;
        Check(allocator->CreateFileMappingImageBuffer(&b, kW, kH, kBpp, Contiguous) == KRO_S_OK, 3,
              "an image was not created");
        Pattern(words, static_cast<uint32_t>(i));
        Check(allocator->CopyImageData(&b, reinterpret_cast<uint8_t*>(words.data()), 0, kBytes, false) ==
                  KRO_S_OK,
              4, "an image was not filled");
        b->AddRef();
        b->Release();  // one reference: swapped out
        images.push_back(b);
    }
    int disk = 0, memory = 0;
    CountPools(dir, &disk, &memory);
    std::printf("pools while held: %d on disk, %d in memory\n", disk, memory);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i) {
            IImageBuffer* b = images[static_cast<size_t>(i)];
            Pattern(words, static_cast<uint32_t>(i));
            Check(allocator->CopyImageData(&b, reinterpret_cast<uint8_t*>(back.data()), 0, kBytes, true) ==
                      KRO_S_OK,
                  5, "an image was not read");
            Check(std::memcmp(words.data(), back.data(), kBytes) == 0, 6, "an image's bytes changed");
            b->AddRef();
            b->Release();
        }
    }
    for (IImageBuffer* b : images) b->Release();
    DeleteKroBufferAllocator(allocator);
    CountPools(dir, &disk, &memory);
    Check(disk == 0, 7, "a disk pool is still open");
    Check(memory <= 1, 8, "memory pools are still open");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d images of %llu bytes: %.1f s\n", count, static_cast<unsigned long long>(kBytes), seconds);
    return 0;
}
