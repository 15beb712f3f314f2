#include "fault.h"

#include <atomic>

namespace kro {
namespace fault {
namespace {

constexpr int kOps = static_cast<int>(Op::Count);
std::atomic<int> g_failAt[kOps];
std::atomic<bool> g_failAlways[kOps];
std::atomic<int> g_calls[kOps];
std::atomic<int64_t> g_live[static_cast<int>(Live::Count)];
std::atomic<int64_t> g_liveBytes[static_cast<int>(Live::Count)];

// Live sections by handle, each in the first free record, so that searches
// stay within the most sections ever alive at once (a few hundred in tests).
struct SectionRecord {
    std::atomic<const void*> handle;
    std::atomic<uint64_t> bytes;
    std::atomic<bool> reserveOnly;
};
constexpr int kSectionRecords = 1 << 16;
SectionRecord g_sections[kSectionRecords];
std::atomic<int> g_sectionsUsed{0};  // records from here on were never taken

void Add(Live what, int delta, int64_t bytes) {
    g_live[static_cast<int>(what)].fetch_add(delta);
    g_liveBytes[static_cast<int>(what)].fetch_add(bytes);
}

}  // namespace

void FailNth(Op op, int n) {
    const int i = static_cast<int>(op);
    g_failAt[i].store(n > 0 ? g_calls[i].load() + n : 0);
}

void FailAlways(Op op, bool bFail) { g_failAlways[static_cast<int>(op)].store(bFail); }

int Calls(Op op) { return g_calls[static_cast<int>(op)].load(); }

int64_t LiveCount(Live what) { return g_live[static_cast<int>(what)].load(); }

void Reset() {
    for (int i = 0; i < kOps; ++i) {
        g_failAt[i].store(0);
        g_failAlways[i].store(false);
        g_calls[i].store(0);
    }
}

bool ShouldFail(Op op) {
    const int i = static_cast<int>(op);
    const int call = g_calls[i].fetch_add(1) + 1;
    if (g_failAlways[i].load()) return true;
    const int at = g_failAt[i].load();
    return at != 0 && call == at;
}

void Track(Live what, int delta, uint64_t nBytes) {
    Add(what, delta, delta < 0 ? -static_cast<int64_t>(nBytes) : static_cast<int64_t>(nBytes));
}

int64_t LiveBytes(Live what) { return g_liveBytes[static_cast<int>(what)].load(); }

void TrackSection(const void* hSection, int delta, uint64_t nBytes, bool bReserveOnly) {
    if (delta > 0) {
        for (int i = 0; i < kSectionRecords; ++i) {
            SectionRecord& record = g_sections[i];
            const void* expected = nullptr;
            if (!record.handle.compare_exchange_strong(expected, hSection)) continue;
            // The section's closing comes after its creation returned.
            record.bytes.store(nBytes);
            record.reserveOnly.store(bReserveOnly);
            int used = g_sectionsUsed.load();
            while (used <= i && !g_sectionsUsed.compare_exchange_weak(used, i + 1)) {
            }
            break;
        }
    } else {
        nBytes = 0;
        bReserveOnly = false;
        const int used = g_sectionsUsed.load();
        for (int i = 0; i < used; ++i) {
            SectionRecord& record = g_sections[i];
            if (record.handle.load() != hSection) continue;
            nBytes = record.bytes.load();
            bReserveOnly = record.reserveOnly.load();
            record.handle.store(nullptr);
            break;
        }
    }
    const int64_t bytes = delta > 0 ? static_cast<int64_t>(nBytes) : -static_cast<int64_t>(nBytes);
    Add(Live::Sections, delta, bytes);
    if (bReserveOnly) Add(Live::ReserveOnlySections, delta, bytes);
}

}  // namespace fault
}  // namespace kro
