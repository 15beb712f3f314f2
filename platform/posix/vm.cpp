// Process memory: anonymous private mappings, zero-filled like VirtualAlloc.
// Large ones are asked to be backed by transparent huge pages: a first fill
// then costs one fault per 2 MiB instead of one per 4 KiB. A short tail past
// the last whole 2 MiB stays in 4 KiB pages, so that a size just over a
// multiple of 2 MiB is not resident at the next multiple.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"

namespace kro {
namespace os {
namespace {

constexpr uint64_t kHugePage = 2ull << 20;
// Measured on a first fill (mmap, memcpy, munmap) of 2 MiB + tail: a tail in
// 4 KiB pages costs as much as one more huge page from about 88 KiB on and
// 1.2x at 128 KiB, 4.3x at 1.8 MiB. Below this it is no slower.
constexpr uint64_t kSmallTail = 64ull << 10;

enum class HugePages { Never, Madvise, Always };

HugePages ReadHugePageMode() {
    const int fd = OpenAboveStdio("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY);
    if (fd < 0) return HugePages::Never;
    char text[128] = {};
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return HugePages::Never;
    if (std::strstr(text, "[always]") != nullptr) return HugePages::Always;
    if (std::strstr(text, "[madvise]") != nullptr) return HugePages::Madvise;
    return HugePages::Never;
}

HugePages HugePageMode() {
    static const HugePages mode = ReadHugePageMode();
    return mode;
}

// A length of whole huge pages lets the kernel place the mapping on a
// huge-page boundary, so that every 2 MiB of it can be one huge page. The
// same rounding on release keeps it exact.
uint64_t MappingLength(uint64_t nSize) {
    if (nSize < kHugePage || HugePageMode() == HugePages::Never) return nSize;
    return (nSize + kHugePage - 1) / kHugePage * kHugePage;
}

// Where the huge-page advice ends: the whole length, or the last whole
// 2 MiB when the tail is short. The pages past nSize are never touched.
uint64_t HugeLength(uint64_t nSize, uint64_t length) {
    return nSize % kHugePage < kSmallTail ? nSize / kHugePage * kHugePage : length;
}

// The kernel places lengths of whole huge pages on a huge-page boundary; where
// it did not, the mapping is made again from a larger one, cut to the boundary.
void* MapAligned(uint64_t length) {
    void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED || length < kHugePage || reinterpret_cast<uintptr_t>(p) % kHugePage == 0) return p;
    munmap(p, static_cast<size_t>(length));
    const uint64_t wide = length + kHugePage;
    auto* q = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(wide), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (q == MAP_FAILED) return MAP_FAILED;
    const uint64_t head = (kHugePage - reinterpret_cast<uintptr_t>(q) % kHugePage) % kHugePage;
    if (head > 0) munmap(q, static_cast<size_t>(head));
    if (wide - head > length) munmap(q + head + length, static_cast<size_t>(wide - head - length));
    return q + head;
}

void AdviseHugePages(void* p, uint64_t nSize, uint64_t length) {
    if (length < kHugePage) return;
    const uint64_t huge = HugeLength(nSize, length);
    if (HugePageMode() == HugePages::Madvise) {
        if (huge > 0) madvise(p, static_cast<size_t>(huge), MADV_HUGEPAGE);
    } else if (HugePageMode() == HugePages::Always && huge < length) {
        // "always" needs no advice for the blocks, only to keep off the tail.
        madvise(static_cast<uint8_t*>(p) + huge, static_cast<size_t>(length - huge), MADV_NOHUGEPAGE);
    }
}

}  // namespace

Result<Mapping> ReservePages(uint64_t nSize) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(PTRDIFF_MAX) - kHugePage) return Failed<Mapping>(EINVAL);
    if (!ChargeCommit(nSize)) return Failed<Mapping>(ENOMEM);
    if (KRO_INJECT_FAULT(fault::Op::Pages)) {
        RefundCommit(nSize);
        return Failed<Mapping>(ENOMEM);
    }
    const uint64_t length = MappingLength(nSize);
    void* p = MapAligned(length);
    if (p == MAP_FAILED) {
        const auto failed = Failed<Mapping>(static_cast<uint32_t>(errno));
        RefundCommit(nSize);
        return failed;
    }
    AdviseHugePages(p, nSize, length);
    RecordCommit(p, nSize);  // unrecorded, it is only never seen touched
    KRO_TRACK(fault::Live::Pages, +1, nSize);
    return Succeeded(Mapping{p, nSize});
}

void ReleasePages(Mapping pages) {
    if (pages.pAddress == nullptr) return;
    // Before the unmap: the address may be another thread's pages at once.
    ReleaseCommit(pages.pAddress, pages.nBytes);
    if (munmap(pages.pAddress, static_cast<size_t>(MappingLength(pages.nBytes))) == 0)
        KRO_TRACK(fault::Live::Pages, -1, pages.nBytes);
}

}  // namespace os
}  // namespace kro
