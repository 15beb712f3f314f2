#include "platform/posix/commit_limit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/atomics.h"
#include "platform/fork.h"
#include "platform/mutex.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/page_size.h"

namespace kro {
namespace os {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    const int fd = OpenAboveStdio(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// A limit file's value: a byte count, or kNone for "max", a missing file or
// anything unreadable.
uint64_t ReadLimit(const std::string& path) {
    const std::string text = ReadSmallFile(path);
    if (text.empty() || text[0] < '0' || text[0] > '9') return kNone;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (kNone - digit) / 10) return kNone;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t Add(uint64_t a, uint64_t b) { return a > kNone - b ? kNone : a + b; }

// The smallest value of a limit file in the cgroup at path and every
// ancestor: a parent's limit holds for its children too.
uint64_t SmallestUpwards(const std::string& mount, std::string path, const char* file) {
    uint64_t smallest = kNone;
    for (;;) {
        smallest = std::min(smallest, ReadLimit(mount + path + "/" + file));
        if (path.empty()) return smallest;
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Calls visit(mount, path, bUnified) for each memory cgroup of the process
// (v2, or v1's memory hierarchy), as /proc/self/cgroup names them.
template <typename Visit>
void ForEachMemoryCgroup(Visit visit) {
    const std::string self = ReadSmallFile("/proc/self/cgroup");
    size_t start = 0;
    while (start < self.size()) {
        size_t end = self.find('\n', start);
        if (end == std::string::npos) end = self.size();
        const std::string line = self.substr(start, end - start);
        start = end + 1;
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (controllers.empty()) {
            const std::string mount =
                Exists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
            visit(mount, path, true);
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            visit(std::string("/sys/fs/cgroup/memory"), path, false);
        }
    }
}

// The memory the process's cgroup lets it have and the swap it may use:
// v2 memory.max and memory.swap.max, v1 memory.limit_in_bytes (with the
// memory+swap limit where the kernel keeps one). nSwap is the system's swap,
// which bounds any swap allowance.
MemoryLimits CgroupLimits(uint64_t nSwap) {
    MemoryLimits limits{kNone, nSwap};
    ForEachMemoryCgroup([&](const std::string& mount, const std::string& path, bool bUnified) {
        if (bUnified) {
            const uint64_t memory = SmallestUpwards(mount, path, "memory.max");
            if (memory == kNone) return;
            limits.nMemory = std::min(limits.nMemory, memory);
            limits.nSwap = std::min(limits.nSwap, SmallestUpwards(mount, path, "memory.swap.max"));
        } else {
            const uint64_t memory = SmallestUpwards(mount, path, "memory.limit_in_bytes");
            const uint64_t both = SmallestUpwards(mount, path, "memory.memsw.limit_in_bytes");
            limits.nMemory = std::min(limits.nMemory, memory);
            if (both != kNone) limits.nSwap = std::min(limits.nSwap, both > memory ? both - memory : 0);
        }
    });
    return limits;
}

MemoryLimits ReadSystemMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return CgroupLimits(0);
    const uint64_t swap = static_cast<uint64_t>(info.totalswap) * info.mem_unit;
    const uint64_t ram = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    MemoryLimits found = CgroupLimits(swap);
    found.nMemory = std::min(found.nMemory, ram);
    return found;
}

// Read at the first use, without a lock or a static's guard: threads that
// meet there each read, and the first copy published stays, so that a child
// forked while a thread reads never waits for that thread.
MemoryLimits* g_pLimits = nullptr;

}  // namespace

MemoryLimits SystemMemory() {
    if (const MemoryLimits* known = LoadAcquire(&g_pLimits)) return *known;
    const MemoryLimits found = ReadSystemMemory();
    auto* mine = new (std::nothrow) MemoryLimits(found);
    MemoryLimits* none = nullptr;
    if (mine != nullptr && !AtomicCompareExchange(&g_pLimits, &none, mine)) delete mine;
    return found;
}

uint64_t CommitLimit() {
    const MemoryLimits limits = SystemMemory();
    return Add(limits.nMemory, limits.nSwap);
}

// What the process may still commit. Linux promises any anonymous mapping
// and charges a page only when it is first touched, so a yes at creation
// could become the group's out-of-memory kill at the host's first write.
// The library keeps the promise itself: every charge it holds counts as
// used from the start, beside what the kernel already charges the process
// (less page cache, which it can drop) within its group's limit, and the
// machine's. A charge's pages the host has touched are in the kernel's
// figure already; they are learnt (mincore, or the pool file's data
// ranges) and counted once.
//
// Reading the figures costs a dozen system calls: they are read again only
// when a request would take a sizeable share of the headroom last seen, or
// that reading is old; charges in between are counted against it.
namespace {

// Below this a request is checked against the figure however old it is.
constexpr uint64_t kSmallRequest = 64u << 10;
// A reading older than this is renewed for a larger request...
constexpr int64_t kFreshNs = 10 * 1000 * 1000;
// ... and so is one whose headroom the request takes this share of.
constexpr uint64_t kNearShare = 8;
// Kept back from the headroom for what grows with the memory in use (page
// tables, the kernel's own): a thirty-second of the smallest limit, at most
// this.
constexpr uint64_t kMostKeptBack = 64ull << 20;
// v1 writes "no limit" as a page-rounded 2^63 - 1.
constexpr uint64_t kNoLimitV1 = 1ull << 62;
constexpr size_t kGroupPathBytes = 512;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t g_nCommitted = 0;  // every charge held (atomic)
uint64_t g_nBudget = 0;     // what g_nCommitted may reach, as last read (atomic)
int64_t g_nReadAt = 0;      // when that was, NowNs; 0: never (atomic)

// The charges recorded, for learning their touched pages and giving each
// back whole: an open-addressed table in pages of its own (no heap: it is
// not the host's allocation to fail). g_chargeLock guards the table.
struct Charge {
    const void* pKey;  // null: a free slot
    uint64_t nBytes;
    uint64_t nKnown;  // of them seen in memory, which the kernel charges already
    uint64_t nOffset;
    int fd;  // -1: the pages are at pKey; otherwise at nOffset of fd
};
Mutex g_chargeLock;
Charge* g_pCharges = nullptr;
size_t g_nSlots = 0;  // a power of two, or 0
size_t g_nUsed = 0;
uint64_t g_nKnown = 0;  // the sum of nKnown

size_t Home(const void* pKey, size_t nSlots) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(pKey) * 0x9E3779B97F4A7C15ull) >> 24) &
           (nSlots - 1);
}

void Place(Charge* table, size_t nSlots, const Charge& charge) {
    size_t i = Home(charge.pKey, nSlots);
    while (table[i].pKey != nullptr) i = (i + 1) & (nSlots - 1);
    table[i] = charge;
}

Charge* Find(const void* pKey) {
    if (g_nSlots == 0) return nullptr;
    for (size_t i = Home(pKey, g_nSlots);; i = (i + 1) & (g_nSlots - 1)) {
        if (g_pCharges[i].pKey == pKey) return &g_pCharges[i];
        if (g_pCharges[i].pKey == nullptr) return nullptr;
    }
}

bool Grow() {
    const size_t slots = g_nSlots != 0 ? g_nSlots * 2 : 1024;
    void* p =
        mmap(nullptr, slots * sizeof(Charge), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto* table = static_cast<Charge*>(p);
    for (size_t i = 0; i < g_nSlots; ++i)
        if (g_pCharges[i].pKey != nullptr) Place(table, slots, g_pCharges[i]);
    if (g_pCharges != nullptr) munmap(g_pCharges, g_nSlots * sizeof(Charge));
    g_pCharges = table;
    g_nSlots = slots;
    return true;
}

// Empties the slot and moves up what probed past it (linear probing keeps
// no tombstones).
void Erase(Charge* charge) {
    const size_t mask = g_nSlots - 1;
    size_t gap = static_cast<size_t>(charge - g_pCharges);
    g_pCharges[gap] = Charge{};
    for (size_t j = (gap + 1) & mask; g_pCharges[j].pKey != nullptr; j = (j + 1) & mask) {
        const size_t home = Home(g_pCharges[j].pKey, g_nSlots);
        const bool reachable = gap <= j ? gap < home && home <= j : gap < home || home <= j;
        if (reachable) continue;
        g_pCharges[gap] = g_pCharges[j];
        g_pCharges[j] = Charge{};
        gap = j;
    }
}

// The bytes of the charge in memory now: pages of a mapping (whole pages
// inside the range only), or the data ranges of a pool file.
uint64_t Resident(const Charge& c) {
    uint64_t found = 0;
    if (c.fd >= 0) {
        const auto end = static_cast<off_t>(c.nOffset + c.nBytes);
        for (auto at = static_cast<off_t>(c.nOffset); at < end;) {
            const off_t data = lseek(c.fd, at, SEEK_DATA);
            if (data < 0 || data >= end) break;
            const off_t hole = lseek(c.fd, data, SEEK_HOLE);
            if (hole <= data) break;
            found += static_cast<uint64_t>(std::min(hole, end) - data);
            at = hole;
        }
        return found;
    }
    const uint64_t page = PageBytes();
    const uintptr_t base = reinterpret_cast<uintptr_t>(c.pKey);
    uintptr_t at = (base + page - 1) / page * page;
    const uintptr_t stop = (base + c.nBytes) / page * page;
    unsigned char vec[4096];
    while (at < stop) {
        const size_t pages = static_cast<size_t>(std::min<uint64_t>((stop - at) / page, sizeof(vec)));
        if (mincore(reinterpret_cast<void*>(at), pages * page, vec) != 0) break;
        for (size_t i = 0; i < pages; ++i) found += (vec[i] & 1) != 0 ? page : 0;
        at += pages * page;
    }
    return std::min(found, c.nBytes);
}

// g_chargeLock held. A page once touched stays charged (in memory or swap)
// until its charge is given back, so what was seen is kept.
void LearnTouched() {
    for (size_t i = 0; i < g_nSlots; ++i) {
        Charge& c = g_pCharges[i];
        if (c.pKey == nullptr || c.nKnown >= c.nBytes) continue;
        const uint64_t now = Resident(c);
        if (now <= c.nKnown) continue;
        g_nKnown += now - c.nKnown;
        c.nKnown = now;
    }
}

// The figures are read without the heap: near the limit is where they are
// read most, and a failed allocation there must not become an exception.
// A file's text, cut to the buffer and ended with a zero; "" when unread.
void ReadText(const char* pszPath, char* pText, size_t nSize) {
    size_t used = 0;
    const int fd = OpenAboveStdio(pszPath, O_RDONLY);
    while (fd >= 0 && used + 1 < nSize) {
        const ssize_t n = read(fd, pText + used, nSize - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    pText[used] = 0;
}

// pszDir/pszFile into pPath, cut to nSize.
void JoinPath(char* pPath, size_t nSize, const char* pszDir, const char* pszFile) {
    const size_t dir = std::min(std::strlen(pszDir), nSize - 1);
    std::memcpy(pPath, pszDir, dir);
    const size_t file = std::min(std::strlen(pszFile) + 1, nSize - 1 - dir);
    pPath[dir] = '/';
    std::memcpy(pPath + dir + 1, pszFile, file);
    pPath[nSize - 1] = 0;
}

// A limit or usage file of the group at pszDir: its byte count, kNone for
// "max" or a file that is not there.
uint64_t ReadNumber(const char* pszDir, const char* pszFile) {
    char path[kGroupPathBytes + 64];
    char text[32];
    JoinPath(path, sizeof(path), pszDir, pszFile);
    ReadText(path, text, sizeof(text));
    if (text[0] < '0' || text[0] > '9') return kNone;
    return std::strtoull(text, nullptr, 10);
}

// A value of a memory.stat or /proc/meminfo line ("name value"); 0 where
// there is none.
uint64_t Field(const char* pszText, const char* pszName) {
    const size_t length = std::strlen(pszName);
    for (const char* line = pszText; *line != 0;) {
        if (std::strncmp(line, pszName, length) == 0 && (line[length] == ' ' || line[length] == ':'))
            return std::strtoull(line + length + 1, nullptr, 10);
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    return 0;
}

uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A cgroup whose limit may bind the process: its directory, v2 or v1.
struct Group {
    char szDir[kGroupPathBytes];
    bool bUnified;
};
constexpr int kMostGroups = 32;
struct Groups {
    Group group[kMostGroups];
    int nCount;
};

// The process's memory cgroups and their ancestors, found once (a process
// that moves to another group does so before it loads the library); deeper
// ones than this holds, or longer paths, are not read.
void FindGroups(Groups* pFound) {
    pFound->nCount = 0;
    ForEachMemoryCgroup([&](const std::string& mount, std::string path, bool bUnified) {
        for (;;) {
            const std::string dir = mount + path;
            if (pFound->nCount < kMostGroups && dir.size() < kGroupPathBytes) {
                Group& g = pFound->group[pFound->nCount++];
                std::memcpy(g.szDir, dir.c_str(), dir.size() + 1);
                g.bUnified = bUnified;
            }
            if (path.empty()) return;
            const size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
        }
    });
}

// Found at the first reading without a lock or a static's guard: threads
// that meet there each look, and the first set published stays, so that a
// child forked while a thread looks never waits for that thread.
Groups* g_pGroups = nullptr;

const Groups* TheGroups(Groups* pScratch) {
    if (const Groups* known = LoadAcquire(&g_pGroups)) return known;
    FindGroups(pScratch);
    auto* mine = new (std::nothrow) Groups(*pScratch);
    Groups* none = nullptr;
    if (mine != nullptr && !AtomicCompareExchange(&g_pGroups, &none, mine)) delete mine;
    return pScratch;
}

// What the group still lets its processes take, memory and swap, with its
// page cache counted as free (kNone where it sets no limit); *pnCap its
// limit.
uint64_t GroupHeadroom(const Group& g, uint64_t nSwap, uint64_t* pnCap) {
    char stat[8192];
    char path[kGroupPathBytes + 64];
    JoinPath(path, sizeof(path), g.szDir, "memory.stat");
    uint64_t cap = 0, used = 0, cache = 0;
    if (g.bUnified) {
        const uint64_t memory = ReadNumber(g.szDir, "memory.max");
        if (memory == kNone) return kNone;
        const uint64_t swap = std::min(nSwap, ReadNumber(g.szDir, "memory.swap.max"));
        const uint64_t swapped = swap != 0 ? ReadNumber(g.szDir, "memory.swap.current") : 0;
        cap = Add(memory, swap);
        used = Add(ReadNumber(g.szDir, "memory.current"), swapped == kNone ? 0 : swapped);
        ReadText(path, stat, sizeof(stat));
        cache = Add(Field(stat, "inactive_file"), Field(stat, "active_file"));
    } else {
        const uint64_t memory = ReadNumber(g.szDir, "memory.limit_in_bytes");
        if (memory >= kNoLimitV1) return kNone;
        const uint64_t both = ReadNumber(g.szDir, "memory.memsw.limit_in_bytes");
        const bool counted = both < kNoLimitV1;  // swap is charged beside memory
        cap = Add(memory, counted ? std::min(nSwap, Sub(both, memory)) : nSwap);
        used = ReadNumber(g.szDir, counted ? "memory.memsw.usage_in_bytes" : "memory.usage_in_bytes");
        if (used == kNone) used = 0;
        ReadText(path, stat, sizeof(stat));
        cache = Add(Field(stat, "total_inactive_file"), Field(stat, "total_active_file"));
    }
    *pnCap = cap;
    return Sub(cap, Sub(used, cache));
}

// What the process may still take: the least the machine (MemAvailable and
// free swap) and each of its groups leave, less what is kept back.
uint64_t ReadHeadroom() {
    Groups scratch;
    const Groups* groups = TheGroups(&scratch);
    char meminfo[4096];
    ReadText("/proc/meminfo", meminfo, sizeof(meminfo));
    const uint64_t swapTotal = Field(meminfo, "SwapTotal") << 10;
    uint64_t cap = Add(Field(meminfo, "MemTotal") << 10, swapTotal);
    uint64_t headroom = Add(Field(meminfo, "MemAvailable") << 10, Field(meminfo, "SwapFree") << 10);
    if (meminfo[0] == 0) cap = headroom = kNone;  // no /proc: only the groups' say
    for (int i = 0; i < groups->nCount; ++i) {
        uint64_t groupCap = kNone;
        headroom = std::min(headroom, GroupHeadroom(groups->group[i], swapTotal, &groupCap));
        cap = std::min(cap, groupCap);
    }
    return Sub(headroom, std::min(kMostKeptBack, cap / 32));
}

void LockCharges() { g_chargeLock.Lock(); }
void UnlockCharges() { g_chargeLock.Unlock(); }

// Before the table's lock is first taken, and never with it held.
void JoinTheFork() { JoinFork(ForkRank::Commit, {LockCharges, UnlockCharges, UnlockCharges}); }

bool Takes(uint64_t nBytes, uint64_t nBudget, uint64_t nCommitted) {
    return nBytes > Sub(nBudget, nCommitted) / kNearShare;
}

// Reads the figures again; learns what the host touched where nWanted
// would take a sizeable share of what is left.
void Refresh(uint64_t nWanted) {
    JoinTheFork();
    uint64_t headroom = ReadHeadroom();
    MutexGuard guard(g_chargeLock);
    if (Takes(nWanted, Add(headroom, g_nKnown), AtomicLoad(&g_nCommitted))) {
        LearnTouched();
        headroom = ReadHeadroom();  // after: pages touched meanwhile count twice, never none
    }
    AtomicStore(&g_nBudget, Add(headroom, g_nKnown));
    AtomicStore(&g_nReadAt, NowNs() | 1);
}

bool Stale(uint64_t nBytes, uint64_t nBudget, uint64_t nCommitted) {
    const int64_t readAt = AtomicLoad(&g_nReadAt);
    return readAt == 0 || Takes(nBytes, nBudget, nCommitted) ||
           (nBytes >= kSmallRequest && NowNs() - readAt > kFreshNs);
}

// Whether nBytes fit beside every charge held; bHold: charged too, in the
// same step, so that two threads cannot both take the last of it.
bool Admit(uint64_t nBytes, bool bHold) {
    bool read = false;
    uint64_t committed = AtomicLoad(&g_nCommitted);
    for (;;) {
        const uint64_t budget = AtomicLoad(&g_nBudget);
        if (!read && Stale(nBytes, budget, committed)) {
            Refresh(nBytes);
            read = true;
            committed = AtomicLoad(&g_nCommitted);
            continue;
        }
        if (nBytes > Sub(budget, committed)) return false;
        if (!bHold || AtomicCompareExchange(&g_nCommitted, &committed, committed + nBytes)) return true;
    }
}

}  // namespace

bool CommitFits(uint64_t nBytes) { return Admit(nBytes, false); }

bool ChargeCommit(uint64_t nBytes) { return Admit(nBytes, true); }

bool CommitFitsAsRead(uint64_t nBytes) {
    return nBytes <= Sub(AtomicLoad(&g_nBudget), AtomicLoad(&g_nCommitted)) || AtomicLoad(&g_nReadAt) == 0;
}

void RefundCommit(uint64_t nBytes) { AtomicAdd(&g_nCommitted, uint64_t{0} - nBytes); }

bool RecordCommit(const void* pKey, uint64_t nBytes, int fd, uint64_t nOffset) {
    JoinTheFork();
    MutexGuard guard(g_chargeLock);
    if ((g_nUsed + 1) * 2 > g_nSlots && !Grow()) return false;
    Place(g_pCharges, g_nSlots, Charge{pKey, nBytes, 0, nOffset, fd});
    ++g_nUsed;
    return true;
}

bool RecordCommit(const void* pAddress, uint64_t nBytes) { return RecordCommit(pAddress, nBytes, -1, 0); }

void ReleaseCommit(const void* pKey, uint64_t nBytes) {
    {
        JoinTheFork();
        MutexGuard guard(g_chargeLock);
        if (Charge* c = Find(pKey)) {
            nBytes = c->nBytes;
            g_nKnown -= c->nKnown;
            Erase(c);
            --g_nUsed;
        }
    }
    RefundCommit(nBytes);
}

uint64_t CommittedBytes() { return AtomicLoad(&g_nCommitted); }

}  // namespace os
}  // namespace kro
