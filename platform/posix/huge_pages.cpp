// Measured on 4000 x 3000 x 4 with 200 huge pages reserved, against a memcpy
// between touched buffers: a new buffer's first fill 1.4-1.5x (15x in 4 KiB
// shared memory), a read or write after a swap-in 0.8-1.1x (2.5-4x). The
// pages are taken when the section is made (fallocate), so that a fault
// never finds none: hugetlb memory has no swap to fall back on, a fault
// without a page would be SIGBUS. That makes creating a buffer cost the
// zeroing of its pages up front (1.0 ms for 48 MB) instead of at its fill.
#include "platform/posix/huge_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/atomics.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/environment.h"

#ifndef MFD_HUGETLB
#define MFD_HUGETLB 0x0004U
#endif
#ifndef MFD_HUGE_2MB
#define MFD_HUGE_2MB (21U << 26)
#endif

namespace kro {
namespace os {
namespace huge {
namespace {

// Rounding up to whole huge pages may waste at most this share of a section.
constexpr uint64_t kMostWaste = 8;  // 1/8
// While the system has no huge pages reserved, it is asked again after this
// long, not at every section.
constexpr uint32_t kRecheckMs = 1000;

thread_local bool t_bShortage = false;

// -1 when it cannot be read.
int64_t ReadCount(const char* pszPath) {
    const int fd = OpenAboveStdio(pszPath, O_RDONLY);
    if (fd < 0) return -1;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    return n > 0 ? std::strtoll(text, nullptr, 10) : -1;
}

// Free reserved pages not promised to a mapping already.
int64_t Available() {
    const int64_t free = ReadCount("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
    const int64_t promised = ReadCount("/sys/kernel/mm/hugepages/hugepages-2048kB/resv_hugepages");
    return free < 0 || promised < 0 ? 0 : free - promised;
}

bool TurnedOff() {
    const char* value = Environment(Variable::HugePages);
    return value != nullptr && (std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0);
}

// No lock: a stale answer costs only one more read of the counts.
uint32_t g_nNoneSince = 0;
bool g_bNone = false;

}  // namespace

bool Wanted(uint64_t nSpan) {
    if (t_bShortage) {
        t_bShortage = false;
        return false;
    }
    if (nSpan < kHugePage || (Span(nSpan) - nSpan) * kMostWaste > nSpan || TurnedOff()) return false;
    const uint32_t now = TickCount();
    if (LoadRelaxed(&g_bNone) && now - LoadRelaxed(&g_nNoneSince) < kRecheckMs) return false;
    const int64_t available = Available();
    const bool none = available <= 0;
    StoreRelaxed(&g_nNoneSince, now);
    StoreRelaxed(&g_bNone, none);
    return !none && static_cast<uint64_t>(available) >= Span(nSpan) / kHugePage;
}

void NoteShortage() { t_bShortage = true; }

#if defined(KRO_FAULT_INJECTION)
void ForgetCounts() { StoreRelaxed(&g_bNone, false); }
#endif

int OpenPool() {
    return AboveStdio(memfd_create("KroBufferAllocator sections", MFD_CLOEXEC | MFD_HUGETLB | MFD_HUGE_2MB));
}

}  // namespace huge
}  // namespace os
}  // namespace kro
