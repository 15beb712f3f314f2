#include "trace_sink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "log_state.h"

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
    std::atomic<bool> taken;
    // 0 while no call runs, else the generation of the call's sink + 1.
    std::atomic<uint64_t> generation;
    std::atomic<const void*> owner;  // the calling thread's ThisThread()
    std::atomic<CallRecord*> next;  // records beyond the static ones
};

// Enough for the threads a host traces from at once; nested or more
// concurrent calls take records from the heap, which are kept for reuse.
constexpr size_t kStaticRecords = 64;
CallRecord g_records[kStaticRecords] = {};
std::atomic<CallRecord*> g_extraRecords{nullptr};

// Serialises the stores of a new sink; never held across a wait or a call.
std::atomic_flag g_installLock = ATOMIC_FLAG_INIT;

// An address that names the calling thread among the live ones, without a
// system call.
thread_local char t_thread;
const void* ThisThread() { return &t_thread; }

bool TryTake(CallRecord& record) {
    return !record.taken.load(std::memory_order_relaxed) &&
           !record.taken.exchange(true, std::memory_order_acquire);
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
    for (CallRecord* r = g_extraRecords.load(std::memory_order_acquire); r != nullptr;
         r = r->next.load(std::memory_order_relaxed))
        if (TryTake(*r)) return r;
    // Plain nothrow new: a diagnostic never fails an operation, and no
    // fault injected into the library's own allocations is spent here.
    auto* record = new (std::nothrow) CallRecord();
    if (record == nullptr) return nullptr;
    record->taken.store(true, std::memory_order_relaxed);
    CallRecord* head = g_extraRecords.load(std::memory_order_relaxed);
    do {
        record->next.store(head, std::memory_order_relaxed);
    } while (!g_extraRecords.compare_exchange_weak(head, record, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return record;
}

void GiveBack(CallRecord* record) {
    record->generation.store(0);
    record->taken.store(false, std::memory_order_release);
}

// Waits until no record of another thread holds the generation.
void WaitForCalls(uint64_t generation, const void* self) {
    const uint64_t held = generation + 1;
    auto drain = [&](CallRecord& record) {
        while (record.generation.load() == held &&
               record.owner.load(std::memory_order_relaxed) != self)
            std::this_thread::yield();
    };
    for (CallRecord& record : g_records) drain(record);
    for (CallRecord* r = g_extraRecords.load(std::memory_order_acquire); r != nullptr;
         r = r->next.load(std::memory_order_relaxed))
        drain(*r);
}

}  // namespace

void InstallTraceSink(ITraceSink* pSink) {
    LogState& s = g_LogState;
    while (g_installLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    const uint64_t retired = s.m_nSinkGeneration.load();
    s.m_nSinkGeneration.store(retired + 1);
    // Sink before flag, so that a reader that sees the flag sees this sink.
    s.m_pTraceSink.store(pSink);
    s.m_bTraceSinkSet.store(pSink != nullptr);
    s.m_nSinkGeneration.store(retired + 2);
    g_installLock.clear(std::memory_order_release);
    WaitForCalls(retired, ThisThread());
}

bool TraceSinkInstalled() {
    return g_LogState.m_bTraceSinkSet.load(std::memory_order_acquire) &&
           g_LogState.m_pTraceSink.load(std::memory_order_acquire) != nullptr;
}

void CallTraceSink(const wchar_t* pszLine) {
    LogState& s = g_LogState;
    const void* self = ThisThread();
    CallRecord* record = TakeRecord(self);
    if (record == nullptr) return;
    record->owner.store(self, std::memory_order_relaxed);
    ITraceSink* sink = nullptr;
    for (;;) {
        const uint64_t generation = s.m_nSinkGeneration.load();
        if ((generation & 1) != 0) {  // a sink is being stored
            std::this_thread::yield();
            continue;
        }
        record->generation.store(generation + 1);
        sink = s.m_bTraceSinkSet.load() ? s.m_pTraceSink.load() : nullptr;
        if (s.m_nSinkGeneration.load() == generation) break;
    }
    // The host may have removed its sink meanwhile.
    if (sink != nullptr) sink->Trace(pszLine);
    GiveBack(record);
}

}  // namespace kro
