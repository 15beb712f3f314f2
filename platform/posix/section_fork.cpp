// A forked child's views of its pools: remapped private, copy-on-write, at
// the same address and from the same range, so that the child keeps the
// bytes it sees and nothing it writes reaches the parent. Runs in the child
// of a possibly multi-threaded parent, so it uses system calls only: the
// views are found in /proc/self/maps, collected first (remapping changes
// the file being read) into memory mapped for the purpose.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/descriptor.h"
#include "platform/posix/section_pool.h"

namespace kro {
namespace os {
namespace pool {
namespace {

struct Remap {
    uintptr_t nStart;
    uintptr_t nEnd;
    uint64_t nOffset;
    int fd;
    int nProt;
};

// Reads a hexadecimal (nBase 16) or decimal number; p moves past it.
uint64_t Number(const char*& p, const char* end, unsigned nBase) {
    uint64_t n = 0;
    for (; p < end; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
        else if (nBase == 16 && *p >= 'a' && *p <= 'f') digit = static_cast<unsigned>(*p - 'a' + 10);
        else break;
        n = n * nBase + digit;
    }
    return n;
}

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
bool ParseLine(const char* p, const char* end, const Pool* pPools, Remap* pOut) {
    const uintptr_t start = Number(p, end, 16);
    if (p >= end || *p++ != '-') return false;
    const uintptr_t stop = Number(p, end, 16);
    if (end - p < 6 || *p++ != ' ') return false;
    const char* perms = p;
    p += 4;
    if (perms[3] != 's' || *p++ != ' ') return false;  // private already
    const uint64_t offset = Number(p, end, 16);
    if (p >= end || *p++ != ' ') return false;
    const unsigned major = static_cast<unsigned>(Number(p, end, 16));
    if (p >= end || *p++ != ':') return false;
    const unsigned minor = static_cast<unsigned>(Number(p, end, 16));
    if (p >= end || *p++ != ' ') return false;
    const uint64_t inode = Number(p, end, 10);
    for (const Pool* pool = pPools; pool != nullptr; pool = pool->pNext) {
        if (pool->ino != inode || ::major(pool->dev) != major || ::minor(pool->dev) != minor)
            continue;
        int prot = PROT_NONE;
        if (perms[0] == 'r') prot |= PROT_READ;
        if (perms[1] == 'w') prot |= PROT_WRITE;
        if (perms[2] == 'x') prot |= PROT_EXEC;
        *pOut = Remap{start, stop, offset, pool->fd, prot};
        return true;
    }
    return false;
}

}  // namespace

void MakeViewsPrivate(const Pool* pPools) {
    if (pPools == nullptr) return;
    const int fd = OpenAboveStdio("/proc/self/maps", O_RDONLY);
    if (fd < 0) return;
    size_t capacity = 1024;
    size_t count = 0;
    auto* remaps = static_cast<Remap*>(mmap(nullptr, capacity * sizeof(Remap), PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    constexpr size_t kBuffer = 64 * 1024;
    auto* buffer = static_cast<char*>(
        mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (remaps == MAP_FAILED || buffer == MAP_FAILED) {
        if (remaps != MAP_FAILED) munmap(remaps, capacity * sizeof(Remap));
        if (buffer != MAP_FAILED) munmap(buffer, kBuffer);
        close(fd);
        return;
    }
    size_t held = 0;  // bytes of an unfinished line at the buffer's start
    for (;;) {
        const ssize_t n = read(fd, buffer + held, kBuffer - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        const char* line = buffer;
        const char* end = buffer + held;
        for (const char* p = line; p < end; ++p) {
            if (*p != '\n') continue;
            Remap r;
            if (ParseLine(line, p, pPools, &r)) {
                if (count == capacity) {
                    void* grown = mremap(remaps, capacity * sizeof(Remap), 2 * capacity * sizeof(Remap),
                                         MREMAP_MAYMOVE);
                    if (grown == MAP_FAILED) break;
                    remaps = static_cast<Remap*>(grown);
                    capacity *= 2;
                }
                remaps[count++] = r;
            }
            line = p + 1;
        }
        held = static_cast<size_t>(end - line);
        for (size_t i = 0; i < held; ++i) buffer[i] = line[i];
        if (held == kBuffer) held = 0;  // no line is this long
    }
    close(fd);
    for (size_t i = 0; i < count; ++i) {
        const Remap& r = remaps[i];
        mmap(reinterpret_cast<void*>(r.nStart), r.nEnd - r.nStart, r.nProt, MAP_PRIVATE | MAP_FIXED, r.fd,
             static_cast<off_t>(r.nOffset));
    }
    munmap(remaps, capacity * sizeof(Remap));
    munmap(buffer, kBuffer);
}

}  // namespace pool
}  // namespace os
}  // namespace kro
