// Process memory: anonymous private mappings, zero-filled like VirtualAlloc.
// Large ones are asked to be backed by transparent huge pages: a first fill
// then costs one fault per 2 MiB instead of one per 4 KiB.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/commit_limit.h"
#include "platform/posix/descriptor.h"

namespace kro {
namespace os {
namespace {

constexpr uint64_t kHugePage = 2ull << 20;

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

}  // namespace

Result<Mapping> ReservePages(uint64_t nSize) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(PTRDIFF_MAX) - kHugePage) return Failed<Mapping>(EINVAL);
    if (nSize > CommitLimit()) return Failed<Mapping>(ENOMEM);
    if (KRO_INJECT_FAULT(fault::Op::Pages)) return Failed<Mapping>(ENOMEM);
    const uint64_t length = MappingLength(nSize);
    void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Failed<Mapping>(static_cast<uint32_t>(errno));
    // In "always" mode the kernel needs no advice; in "never" it takes none.
    if (length >= kHugePage && HugePageMode() == HugePages::Madvise)
        madvise(p, static_cast<size_t>(length), MADV_HUGEPAGE);
    KRO_TRACK(fault::Live::Pages, +1, nSize);
    return Succeeded(Mapping{p, nSize});
}

void ReleasePages(Mapping pages) {
    if (pages.pAddress == nullptr) return;
    if (munmap(pages.pAddress, static_cast<size_t>(MappingLength(pages.nBytes))) == 0)
        KRO_TRACK(fault::Live::Pages, -1, pages.nBytes);
}

}  // namespace os
}  // namespace kro
