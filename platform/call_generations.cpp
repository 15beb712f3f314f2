#include "platform/call_generations.h"

#include <new>
#include <thread>

#include "platform/atomics.h"
#include "platform/fork.h"
#include "platform/mutex.h"

// A call publishes its generation before it reads the object and checks the
// generation again afterwards, so an object read under generation g is
// always visible as g in some record. Generations, not object addresses,
// tell installations apart, so that an object installed again is not
// confused with its earlier installation.

namespace kro {
namespace os {
namespace {

// Serialises the stores of every CallGenerations; never held across a wait
// or a call, so the fork handlers may take it.
Mutex g_storeLock;

// Forks this process's line went through, counted in the child.
uint32_t g_forks = 0;

void BeforeFork() { g_storeLock.Lock(); }
void AfterForkInParent() { g_storeLock.Unlock(); }
void AfterForkInChild() {
    StoreRelaxed(&g_forks, g_forks + 1);
    g_storeLock.Unlock();
}

// Joined before the first record is taken: records of an earlier fork
// count can only be the parent's.
uint32_t Forks() {
    JoinFork(ForkRank::CallGenerations, {BeforeFork, AfterForkInParent, AfterForkInChild});
    return LoadRelaxed(&g_forks);
}

// The calling thread's innermost call; its address names the thread among
// the live ones without a system call.
thread_local CallGenerations::Record* t_innermost = nullptr;
const void* ThisThread() { return &t_innermost; }

}  // namespace

bool CallGenerations::TryTake(Record& record) {
    return !LoadRelaxed(&record.taken) && !AtomicExchange(&record.taken, true);
}

CallGenerations::Record* CallGenerations::Begin() {
    const void* self = ThisThread();
    const uint32_t forks = Forks();
    // Threads start their search at different records: thread-local
    // addresses differ mostly in high bits, which the multiplication mixes in.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self)) * 0x9E3779B97F4A7C15ull;
    const size_t start = static_cast<size_t>(mixed >> 32);
    Record* record = nullptr;
    for (size_t i = 0; record == nullptr && i < kStaticRecords; ++i) {
        Record& r = m_records[(start + i) % kStaticRecords];
        if (TryTake(r)) record = &r;
    }
    for (Record* r = LoadAcquire(&m_extra); record == nullptr && r != nullptr; r = LoadRelaxed(&r->next))
        if (TryTake(*r)) record = r;
    if (record == nullptr) {
        // Plain nothrow new: a diagnostic never fails an operation, and no
        // fault injected into the library's own allocations is spent here.
        record = new (std::nothrow) Record();
        if (record == nullptr) return nullptr;
        StoreRelaxed(&record->taken, true);
        Record* head = LoadRelaxed(&m_extra);
        do {
            StoreRelaxed(&record->next, head);
        } while (!AtomicCompareExchange(&m_extra, &head, record));
    }
    StoreRelaxed(&record->owner, self);
    StoreRelaxed(&record->forks, forks);
    StoreRelaxed(&record->installing, 0);
    record->outer = t_innermost;
    t_innermost = record;
    return record;
}

uint64_t CallGenerations::Publish(Record* record) {
    for (;;) {
        const uint64_t generation = AtomicLoad(&m_generation);
        if ((generation & 1) == 0) {
            AtomicStore(&record->generation, generation + 1);
            return generation;
        }
        std::this_thread::yield();  // an object is being stored
    }
}

bool CallGenerations::Settled(uint64_t generation) const { return AtomicLoad(&m_generation) == generation; }

void CallGenerations::End(Record* record) {
    t_innermost = record->outer;
    AtomicStore(&record->generation, 0);
    StoreRelease(&record->taken, false);
}

uint64_t CallGenerations::BeginStore() {
    Forks();  // the fork handlers are in place before the lock is first taken
    g_storeLock.Lock();
    const uint64_t retired = AtomicLoad(&m_generation);
    AtomicStore(&m_generation, retired + 1);
    return retired;
}

void CallGenerations::EndStore(uint64_t retired) {
    AtomicStore(&m_generation, retired + 2);
    g_storeLock.Unlock();
}

void CallGenerations::WaitForOlder(uint64_t retired) {
    const void* self = ThisThread();
    const uint32_t forks = Forks();
    const uint64_t newest = retired + 1;  // record values 1..newest are older calls
    // Stores are serialised, so retired generations order the waits.
    const uint64_t ticket = retired + 1;
    Record* const mine = t_innermost;
    for (Record* r = mine; r != nullptr; r = r->outer) AtomicStore(&r->installing, ticket);
    auto drain = [&](Record& r) {
        for (;;) {
            const uint64_t held = AtomicLoad(&r.generation);
            if (held == 0 || held > newest) return;
            if (LoadRelaxed(&r.owner) == self) return;
            if (LoadRelaxed(&r.forks) != forks) return;  // a thread of the parent's
            if (mine != nullptr) {
                const uint64_t other = AtomicLoad(&r.installing);
                if (other != 0 && other < ticket) return;  // it waits for us
            }
            std::this_thread::yield();
        }
    };
    for (Record& r : m_records) drain(r);
    for (Record* r = LoadAcquire(&m_extra); r != nullptr; r = LoadRelaxed(&r->next)) drain(*r);
    for (Record* r = mine; r != nullptr; r = r->outer) AtomicStore(&r->installing, 0);
}

}  // namespace os
}  // namespace kro
