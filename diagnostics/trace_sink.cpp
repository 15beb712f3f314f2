#include "diagnostics/trace_sink.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "diagnostics/log_state.h"
#include "platform/atomics.h"

// Every call into a sink is announced in a call record: the sink's
// generation (which installation it was read from) and the calling thread.
// A call publishes the generation before it reads the sink and checks the
// generation again afterwards, so a sink read under generation g is always
// visible as g in some record; InstallTraceSink retires g and waits until no
// record of another thread holds it. Generations, not sink addresses, tell
// installations apart, so that a sink installed again is not confused with
// its earlier installation; waiting only ever goes from an installation to a
// newer one, which is why sinks that change the sink cannot wait in a circle.

namespace kro {
namespace {

// One cache line each, so that threads tracing at once do not share one.
struct alignas(64) CallRecord {
    bool taken;
    // 0 while no call runs, else the generation of the call's sink + 1.
    uint64_t generation;
    const void* owner;  // the calling thread's ThisThread()
    CallRecord* next;  // records beyond the static ones
};

// Enough for the threads a host traces from at once; nested or more
// concurrent calls take records from the heap, which are kept for reuse.
constexpr size_t kStaticRecords = 64;
CallRecord g_records[kStaticRecords] = {};
CallRecord* g_extraRecords = nullptr;

// Serialises the stores of a new sink; never held across a wait or a call.
bool g_bInstallLock = false;

// An address that names the calling thread among the live ones, without a
// system call.
thread_local char t_thread;
const void* ThisThread() { return &t_thread; }

bool TryTake(CallRecord& record) {
    return !LoadRelaxed(&record.taken) && !AtomicExchange(&record.taken, true);
}

CallRecord* TakeRecord(const void* self) {
    // Threads start their search at different records: thread-local
    // addresses differ mostly in high bits, which the multiplication mixes in.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self)) *
                           0x9E3779B97F4A7C15ull;
    const size_t start = static_cast<size_t>(mixed >> 32);
    for (size_t i = 0; i < kStaticRecords; ++i) {
        CallRecord& record = g_records[(start + i) % kStaticRecords];
        if (TryTake(record)) return &record;
    }
    for (CallRecord* r = LoadAcquire(&g_extraRecords); r != nullptr; r = LoadRelaxed(&r->next))
        if (TryTake(*r)) return r;
    // Plain nothrow new: a diagnostic never fails an operation, and no
    // fault injected into the library's own allocations is spent here.
    auto* record = new (std::nothrow) CallRecord();
    if (record == nullptr) return nullptr;
    StoreRelaxed(&record->taken, true);
    CallRecord* head = LoadRelaxed(&g_extraRecords);
    do {
        StoreRelaxed(&record->next, head);
    } while (!AtomicCompareExchange(&g_extraRecords, &head, record));
    return record;
}

void GiveBack(CallRecord* record) {
    AtomicStore(&record->generation, 0);
    StoreRelease(&record->taken, false);
}

// Waits until no record of another thread holds the generation.
void WaitForCalls(uint64_t generation, const void* self) {
    const uint64_t held = generation + 1;
    auto drain = [&](CallRecord& record) {
        while (AtomicLoad(&record.generation) == held && LoadRelaxed(&record.owner) != self)
            std::this_thread::yield();
    };
    for (CallRecord& record : g_records) drain(record);
    for (CallRecord* r = LoadAcquire(&g_extraRecords); r != nullptr; r = LoadRelaxed(&r->next))
        drain(*r);
}

}  // namespace

void InstallTraceSink(ITraceSink* pSink) {
    LogState& s = g_LogState;
    while (AtomicExchange(&g_bInstallLock, true)) std::this_thread::yield();
    const uint64_t retired = AtomicLoad(&s.m_nSinkGeneration);
    AtomicStore(&s.m_nSinkGeneration, retired + 1);
    // Sink before flag, so that a reader that sees the flag sees this sink.
    AtomicStore(&s.m_pTraceSink, pSink);
    AtomicStore(&s.m_bTraceSinkSet, pSink != nullptr);
    AtomicStore(&s.m_nSinkGeneration, retired + 2);
    StoreRelease(&g_bInstallLock, false);
    WaitForCalls(retired, ThisThread());
}

bool TraceSinkInstalled() {
    return LoadAcquire(&g_LogState.m_bTraceSinkSet) && LoadAcquire(&g_LogState.m_pTraceSink) != nullptr;
}

void CallTraceSink(const wchar_t* pszLine) {
    LogState& s = g_LogState;
    const void* self = ThisThread();
    CallRecord* record = TakeRecord(self);
    if (record == nullptr) return;
    StoreRelaxed(&record->owner, self);
    ITraceSink* sink = nullptr;
    for (;;) {
        const uint64_t generation = AtomicLoad(&s.m_nSinkGeneration);
        if ((generation & 1) != 0) {  // a sink is being stored
            std::this_thread::yield();
            continue;
        }
        AtomicStore(&record->generation, generation + 1);
        sink = AtomicLoad(&s.m_bTraceSinkSet) ? AtomicLoad(&s.m_pTraceSink) : nullptr;
        if (AtomicLoad(&s.m_nSinkGeneration) == generation) break;
    }
    // The host may have removed its sink meanwhile.
    if (sink != nullptr) sink->Trace(pszLine);
    GiveBack(record);
}

}  // namespace kro
