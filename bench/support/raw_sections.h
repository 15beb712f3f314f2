// Raw paging-file sections on POSIX, the primitives that file-mapped
// buffers are measured against: memfd, ftruncate, shared mappings.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace kro_bench {

inline int RawSection(const char* name, size_t bytes) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A section in the huge pages the system has reserved (vm.nr_hugepages),
// its pages taken at once, its size rounded up to whole 2 MiB pages; -1
// where none can hold it (the floor candidate is then skipped).
#ifndef MFD_HUGETLB
#define MFD_HUGETLB 0x0004U
#endif
constexpr size_t kHugeBytes = size_t{2} << 20;
inline size_t HugeRounded(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }
inline int RawHugeSection(const char* name, size_t bytes) {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_HUGETLB);
    if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(HugeRounded(bytes))) != 0 ||
                    fallocate(fd, 0, 0, static_cast<off_t>(HugeRounded(bytes))) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// With `populate`, every page of the view is mapped by the call (MAP_POPULATE).
inline uint8_t* RawMap(int fd, size_t bytes, bool populate = false) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Whole-range pwrite and pread of a section, in the pieces the kernel takes.
inline bool RawWriteAt(int fd, const uint8_t* src, size_t bytes, off_t at = 0) {
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = pwrite(fd, src + done, bytes - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
inline bool RawReadAt(int fd, uint8_t* dst, size_t bytes, off_t at = 0) {
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = pread(fd, dst + done, bytes - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Flush and unmap, as a swap-out does.
inline void RawUnmap(uint8_t* view, size_t bytes) {
    msync(view, bytes, MS_ASYNC);
    munmap(view, bytes);
}

inline uint8_t** RawRowTable(uint8_t* base, int32_t height, size_t rowBytes) {
    auto** lines = new (std::nothrow) uint8_t*[static_cast<size_t>(height)];
    if (lines != nullptr)
        for (int32_t r = 0; r < height; ++r) lines[r] = base + static_cast<size_t>(r) * rowBytes;
    return lines;
}

}  // namespace kro_bench
