// Calls into an object that other threads may replace, with no lock held
// across the call (the host's trace sink). Each call announces, in a record
// of its own, the generation under which it read the object; Advance stores
// a new object and then waits until no call of another thread still runs
// under that generation or an older one, so that its caller may free every
// object replaced so far.
//
// - Advance never waits for calls on its own thread's stack (an object that
//   replaces itself from inside a call returns into itself afterwards).
// - Two threads that call Advance from inside calls cannot wait for each
//   other: the later Advance does not wait for a thread that is waiting in
//   an earlier one (that thread returns into its old object when its own
//   wait ends). An Advance made outside any call waits for every older call.
// - In a forked child the parent's other threads, gone there, are not
//   waited for.
// - Records: kStaticRecords in the object, more from the heap, kept for
//   reuse; a call that gets none reads nothing (Entered() is false).
// The object is constant-initialised and never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kro {
namespace os {

class CallGenerations {
public:
    struct alignas(64) Record {  // one cache line: callers on many threads
        bool taken;
        uint32_t forks;       // the process's fork count when it was taken
        uint64_t generation;  // 0, or the generation of the running call + 1
        uint64_t installing;  // while its thread waits in Advance: that wait's ticket
        const void* owner;    // the calling thread
        Record* outer;        // the same thread's enclosing call, if any
        Record* next;         // the list of records beyond the static ones
    };

    constexpr CallGenerations() = default;
    CallGenerations(const CallGenerations&) = delete;
    CallGenerations& operator=(const CallGenerations&) = delete;

    // A call in progress from its construction to the end of its scope.
    // read() runs, once or again, until what it read belongs to one
    // generation; it must only load (platform/atomics.h).
    class Call {
    public:
        template <typename Read>
        Call(CallGenerations& calls, Read read) : m_calls(calls), m_record(calls.Begin()) {
            if (m_record == nullptr) return;
            for (;;) {
                const uint64_t generation = calls.Publish(m_record);
                read();
                if (calls.Settled(generation)) break;
            }
        }
        ~Call() {
            if (m_record != nullptr) m_calls.End(m_record);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool Entered() const { return m_record != nullptr; }

    private:
        CallGenerations& m_calls;
        Record* m_record;
    };

    // store() runs while no call can read (it must only store), then Advance
    // waits for the older calls as above.
    template <typename Store>
    void Advance(Store store) {
        const uint64_t retired = BeginStore();
        store();
        EndStore(retired);
        WaitForOlder(retired);
    }

    static constexpr size_t kStaticRecords = 64;

private:
    Record* Begin();
    uint64_t Publish(Record* record);
    bool Settled(uint64_t generation) const;
    void End(Record* record);
    uint64_t BeginStore();
    void EndStore(uint64_t retired);
    void WaitForOlder(uint64_t retired);
    bool TryTake(Record& record);

    // Even while settled, odd while a new object is being stored.
    uint64_t m_generation = 0;
    Record* m_extra = nullptr;
    Record m_records[kStaticRecords] = {};
};

}  // namespace os
}  // namespace kro
