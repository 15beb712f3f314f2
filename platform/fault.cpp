/*
 * Counts calls per kind of operation, decides from those counts which ones fail, and keeps running
 * totals of live objects and their bytes. ShouldFail numbers each call and compares it with what
 * FailNth or FailAlways has armed. Track and TrackSection both end in Add, which moves a count and
 * its byte total. All state is zero-initialised statics reached through sequentially consistent
 * atomics, so threads share it without a lock.
 */
#include "platform/fault.h"

#include "platform/atomics.h"

namespace kro {
namespace fault {
namespace {

constexpr int kOps = static_cast<int>(Op::Count);
int g_failAt[kOps];
bool g_failAlways[kOps];
int g_calls[kOps];
int64_t g_live[static_cast<int>(Live::Count)];
int64_t g_liveBytes[static_cast<int>(Live::Count)];
uint32_t g_tickOffset;

// Live sections by handle, each in the first free record, so that searches
// stay within the most sections ever alive at once (a few hundred in tests).
struct SectionRecord {
    const void* handle;
    uint64_t bytes;
    bool reserveOnly;
};
constexpr int kSectionRecords = 1 << 16;
SectionRecord g_sections[kSectionRecords];
int g_sectionsUsed = 0;  // records from here on were never taken

void Add(Live what, int delta, int64_t bytes) {
    AtomicAdd(&g_live[static_cast<int>(what)], int64_t{delta});
    AtomicAdd(&g_liveBytes[static_cast<int>(what)], bytes);
}

}  // namespace

void FailNth(Op op, int n) {
    const int i = static_cast<int>(op);
    // Stored as an absolute call number: after 5 calls, n = 2 stores 7, and only the call that
    // ShouldFail numbers 7 fails.
    AtomicStore(&g_failAt[i], n > 0 ? AtomicLoad(&g_calls[i]) + n : 0);
}

void FailAlways(Op op, bool bFail) { AtomicStore(&g_failAlways[static_cast<int>(op)], bFail); }

int Calls(Op op) { return AtomicLoad(&g_calls[static_cast<int>(op)]); }

int64_t LiveCount(Live what) { return AtomicLoad(&g_live[static_cast<int>(what)]); }

// Live totals and section records stay, because objects created before a reset may still be closed
// after it.
void Reset() {
    for (int i = 0; i < kOps; ++i) {
        AtomicStore(&g_failAt[i], 0);
        AtomicStore(&g_failAlways[i], false);
        AtomicStore(&g_calls[i], 0);
    }
    AtomicStore(&g_tickOffset, 0u);
}

void OffsetTickCount(uint32_t dwOffset) { AtomicStore(&g_tickOffset, dwOffset); }

uint32_t TickOffset() { return AtomicLoad(&g_tickOffset); }

bool ShouldFail(Op op) {
    const int i = static_cast<int>(op);
    // Counted before either test, so failed calls have numbers too; numbering starts at 1, which
    // leaves 0 free to mean disarmed.
    const int call = AtomicIncrement(&g_calls[i]);
    if (AtomicLoad(&g_failAlways[i])) return true;
    const int at = AtomicLoad(&g_failAt[i]);
    return at != 0 && call == at;
}

void Track(Live what, int delta, uint64_t nBytes) {
    Add(what, delta, delta < 0 ? -static_cast<int64_t>(nBytes) : static_cast<int64_t>(nBytes));
}

int64_t LiveBytes(Live what) { return AtomicLoad(&g_liveBytes[static_cast<int>(what)]); }

void TrackSection(const void* hSection, int delta, uint64_t nBytes, bool bReserveOnly) {
    if (delta > 0) {
        for (int i = 0; i < kSectionRecords; ++i) {
            SectionRecord& record = g_sections[i];
            const void* expected = nullptr;
            if (!AtomicCompareExchange(&record.handle, &expected, hSection)) continue;
            // The section's closing comes after its creation returned.
            AtomicStore(&record.bytes, nBytes);
            AtomicStore(&record.reserveOnly, bReserveOnly);
            int used = AtomicLoad(&g_sectionsUsed);
            // Only ever raises the bound: a failed exchange reloads used, and the loop ends once
            // another thread has moved it past i. Taking record 4 with used at 3 stores 5.
            while (used <= i && !AtomicCompareExchange(&g_sectionsUsed, &used, i + 1)) {
            }
            break;
        }
    } else {
        nBytes = 0;
        bReserveOnly = false;
        const int used = AtomicLoad(&g_sectionsUsed);
        for (int i = 0; i < used; ++i) {
            SectionRecord& record = g_sections[i];
            if (AtomicLoad(&record.handle) != hSection) continue;
            // Read before the handle is cleared, since a null handle lets another creation claim
            // the record and overwrite both values.
            nBytes = AtomicLoad(&record.bytes);
            bReserveOnly = AtomicLoad(&record.reserveOnly);
            AtomicStore(&record.handle, nullptr);
            break;
        }
    }
    const int64_t bytes = delta > 0 ? static_cast<int64_t>(nBytes) : -static_cast<int64_t>(nBytes);
    // Runs even when no record was found or free; an unknown handle's closing lowers the count by
    // 1 and the bytes by 0.
    Add(Live::Sections, delta, bytes);
    if (bReserveOnly) Add(Live::ReserveOnlySections, delta, bytes);
}

}  // namespace fault
}  // namespace kro
