// A host whose swap directory's disk fills after its images were made: run
// by full_disk_test.cpp in a child with a small ext4 of its own as
// KRO_SWAP_DIR, held by a memory cgroup small enough that file-mapped images
// go to disk pools. It makes images of sizes that are and are not whole
// large folios, fills the file system, writes every byte of every image
// through Lock, drops the caches, reads every byte back, and then checks
// that closed images left no block behind. Only the public interface, as a
// host uses it. Each failed check ends the process with its own exit code.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CZEMImageBuffer.h"
#include "KroBufferAllocator.h"

namespace {

struct Size {
    int32_t w, h, bpp;
};
// Not whole large folios (the faulting ones), and whole ones beside them.
constexpr Size kSizes[] = {{1000, 1000, 4}, {1001, 1000, 4}, {999, 1000, 4},  {1024, 1024, 4},
                           {1000, 1000, 4}, {333, 77, 3},    {1000, 1000, 4}, {1001, 1000, 4}};
// Blocks the file system may take for itself around a close (extent tree
// and the like).
constexpr uint64_t kSlackBytes = 256u << 10;

void Check(bool ok, int code, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "full-disk host: %s (exit %d, errno %d)\n", what, code, errno);
    std::_Exit(code);
}

uint64_t BytesOf(const Size& s) { return uint64_t(uint32_t(s.w)) * uint32_t(s.h) * uint32_t(s.bpp); }

uint8_t PatternByte(uint64_t i, size_t image) {
    return static_cast<uint8_t>(i * 131 + i / 4099 + image * 17 + 1);
}

// Bytes in use on dir's file system, after what is pending reached it.
uint64_t UsedBytes(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(fd >= 0 && syncfs(fd) == 0, 10, "the swap directory cannot be synced");
    close(fd);
    struct statvfs fs {};
    Check(statvfs(dir.c_str(), &fs) == 0, 10, "statvfs failed");
    return (static_cast<uint64_t>(fs.f_blocks) - fs.f_bfree) * fs.f_frsize;
}

// Descriptors open on files in dir: the disk pools.
std::vector<int> DiskPools(const std::string& dir) {
    std::vector<int> fds;
    DIR* list = opendir("/proc/self/fd");
    while (dirent* e = readdir(list)) {
        char link[PATH_MAX] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof(link) - 1) <= 0) continue;
        if (std::strncmp(link, dir.c_str(), dir.size()) == 0 && link[dir.size()] == '/')
            fds.push_back(std::atoi(e->d_name));
    }
    closedir(list);
    return fds;
}

// Writes a file until the file system has no block left; its descriptor.
int FillDisk(const std::string& dir) {
    const std::string path = dir + "/filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, 5, "the filler cannot be made");
    std::vector<uint8_t> block(1u << 20, 0xEE);
    // Delayed allocation answers ENOSPC before the blocks are counted out:
    // write again, smaller, after each sync, until nothing more goes in.
    for (int round = 0; round < 4; ++round) {
        for (size_t chunk = block.size(); chunk >= 4096; chunk /= 4)
            while (write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        fsync(fd);
    }
    struct statvfs fs {};
    Check(statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < (64u << 10), 5,
          "the file system could not be filled");
    return fd;
}

void DropCaches(const std::string& dir) {
    for (int fd : DiskPools(dir)) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;  // the advice above serves
    Check(write(fd, "3", 1) == 1, 11, "the caches were not dropped");
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Check(argc == 2, 1, "usage: full_disk_host SWAP_DIR");
    const std::string dir = argv[1];
    const uint64_t usedAtStart = UsedBytes(dir);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    Check(allocator != nullptr, 2, "no allocator");
    std::vector<IImageBuffer*> images;
    for (const Size& s : kSizes) {
        IImageBuffer* b = nullptr;
        Check(allocator->CreateFileMappingImageBuffer(&b, s.w, s.h, s.bpp, Contiguous) == KRO_S_OK, 3,
              "an image was not created");
        images.push_back(b);
    }
    Check(!DiskPools(dir).empty(), 4, "no image went to a disk pool");
    const int filler = FillDisk(dir);

    // A yes at creation: every byte can be written now that the disk is full.
    for (size_t i = 0; i < images.size(); ++i) {
        void* p = nullptr;
        int32_t w = 0, h = 0;
        Check(images[i]->Lock(&p, &w, &h) && p != nullptr, 6, "an image could not be locked");
        auto* bytes = static_cast<uint8_t*>(p);
        for (uint64_t k = 0; k < BytesOf(kSizes[i]); ++k) bytes[k] = PatternByte(k, i);
        Check(images[i]->Unlock(), 6, "an image could not be unlocked");
        images[i]->AddRef();
        images[i]->Release();  // one reference: swapped out
    }
    UsedBytes(dir);  // written back
    DropCaches(dir);
    for (size_t i = 0; i < images.size(); ++i) {
        void* p = nullptr;
        int32_t w = 0, h = 0;
        Check(images[i]->Lock(&p, &w, &h) && p != nullptr, 6, "an image could not be locked again");
        const auto* bytes = static_cast<const uint8_t*>(p);
        for (uint64_t k = 0; k < BytesOf(kSizes[i]); ++k)
            if (bytes[k] != PatternByte(k, i)) {
                std::fprintf(stderr, "image %zu byte %llu: %u\n", i, static_cast<unsigned long long>(k),
                             bytes[k]);
                Check(false, 7, "an image's bytes changed");
            }
        Check(images[i]->Unlock(), 6, "an image could not be unlocked");
    }

    close(filler);
    Check(unlink((dir + "/filler").c_str()) == 0, 5, "the filler cannot be removed");
    // Closed images give back what was reserved for them, gaps and all, while
    // the pool lives on with the last one: it holds no more than its own slot.
    for (size_t i = 0; i + 1 < images.size(); ++i) images[i]->Release();
    const uint64_t lastSlot = (BytesOf(kSizes[images.size() - 1]) + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    const uint64_t held = UsedBytes(dir) - usedAtStart;
    std::printf("after all but one closed: %llu bytes held for a slot of %llu\n",
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(lastSlot));
    Check(held <= lastSlot + kSlackBytes, 8, "closed images left blocks behind");
    images.back()->Release();
    DeleteKroBufferAllocator(allocator);
    Check(DiskPools(dir).empty(), 9, "a disk pool is still open");
    Check(UsedBytes(dir) == usedAtStart, 9, "blocks are still taken after the last close");
    std::printf("%zu images written on a full disk and read back\n", images.size());
    return 0;
}
