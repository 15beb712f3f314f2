// Deferred swap-outs: who holds a file-mapped buffer's storage, and which
// swap-outs wait for them.
#include "swap_deferral.h"

#include <atomic>
#include <thread>

#include "platform/os.h"
#include "CZEMImageBuffer.h"

namespace kro {
namespace swap {
namespace {

// This thread's holds between Lock and Unlock. Only this thread reads or
// writes them, so they need no lock.
struct Hold {
    const CZEMImageBuffer* buffer;
    int32_t depth;
};
thread_local Hold t_holds[kThreadRecords];
thread_local int32_t t_holdCount;
// Holds opened while the records were full (or while such holds were open):
// not told apart, so any of this thread's swap-outs may concern one.
thread_local int32_t t_unrecorded;
thread_local int32_t t_noWait;

int FindHold(const CZEMImageBuffer* buffer) {
    for (int i = 0; i < t_holdCount; ++i)
        if (t_holds[i].buffer == buffer) return i;
    return -1;
}

void DropHold(int i) { t_holds[i] = t_holds[--t_holdCount]; }

bool HeldByThisThread(const CZEMImageBuffer* buffer) {
    return t_unrecorded > 0 || FindHold(buffer) >= 0;
}

// The process-wide table, guarded by a spin lock that is only ever held for
// a few loads and stores and never while taking any other lock.
struct Slot {
    CZEMImageBuffer* buffer;
    int32_t pins;
    bool pending;
};
Slot g_slots[kTableSlots];
int32_t g_used;
std::atomic<int32_t> g_active{0};  // g_used, for a look without the lock
std::atomic_flag g_tableLock = ATOMIC_FLAG_INIT;

class TableGuard {
public:
    TableGuard() {
        while (g_tableLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~TableGuard() { g_tableLock.clear(std::memory_order_release); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

int FindSlot(const CZEMImageBuffer* buffer) {
    for (int i = 0; i < g_used; ++i)
        if (g_slots[i].buffer == buffer) return i;
    return -1;
}

int SlotFor(CZEMImageBuffer* buffer) {
    const int found = FindSlot(buffer);
    if (found >= 0 || g_used == kTableSlots) return found;
    g_slots[g_used] = Slot{buffer, 0, false};
    g_active.store(++g_used);
    return g_used - 1;
}

void DropSlotIfIdle(int i) {
    if (g_slots[i].pins > 0 || g_slots[i].pending) return;
    g_slots[i] = g_slots[--g_used];
    g_active.store(g_used);
}

// The swap-out is left to whoever ends the last hold or pin.
void MarkPending(CZEMImageBuffer* buffer) {
    TableGuard guard;
    const int i = SlotFor(buffer);
    if (i >= 0) g_slots[i].pending = true;  // no slot: it stays mapped until asked again
}

bool TakePending(CZEMImageBuffer* buffer) {
    if (g_active.load() == 0) return false;
    TableGuard guard;
    const int i = FindSlot(buffer);
    if (i < 0 || g_slots[i].pins > 0 || !g_slots[i].pending) return false;
    g_slots[i].pending = false;
    DropSlotIfIdle(i);
    return true;
}

// Under buffer's lock: whether its swap-out must wait (and is then pending).
bool MustDefer(CZEMImageBuffer* buffer) {
    if (HeldByThisThread(buffer)) {
        MarkPending(buffer);
        return true;
    }
    // Pins are made under the buffer's lock, which this thread holds now.
    if (g_active.load() == 0) return false;
    TableGuard guard;
    const int i = FindSlot(buffer);
    if (i < 0) return false;
    if (g_slots[i].pins > 0) {
        g_slots[i].pending = true;
        return true;
    }
    g_slots[i].pending = false;  // done now
    DropSlotIfIdle(i);
    return false;
}

}  // namespace

void NoteLocked(const CZEMImageBuffer* buffer) {
    const int i = FindHold(buffer);
    if (i >= 0) {
        ++t_holds[i].depth;
    } else if (t_unrecorded == 0 && t_holdCount < kThreadRecords) {
        t_holds[t_holdCount++] = Hold{buffer, 1};
    } else {
        // A buffer first locked now cannot be one that has a record.
        ++t_unrecorded;
    }
}

bool NoteUnlockedTakePending(CZEMImageBuffer* buffer) {
    const int i = FindHold(buffer);
    if (i >= 0) {
        if (--t_holds[i].depth > 0) return false;
        DropHold(i);
    } else if (t_unrecorded == 0 || --t_unrecorded > 0) {
        // Not a hold of this thread, or unrecorded holds remain open (this
        // buffer may still be one of them).
        return false;
    }
    return TakePending(buffer);
}

bool Pin(CZEMImageBuffer* buffer) {
    TableGuard guard;
    const int i = SlotFor(buffer);
    if (i < 0) return false;
    ++g_slots[i].pins;
    return true;
}

bool UnpinTakePending(CZEMImageBuffer* buffer) {
    TableGuard guard;
    const int i = FindSlot(buffer);
    if (i < 0) return false;  // forgotten by its destruction
    if (--g_slots[i].pins > 0) return false;
    const bool pending = g_slots[i].pending;
    g_slots[i].pending = false;
    DropSlotIfIdle(i);
    return pending;
}

bool EnterForSwapOut(CZEMImageBuffer* buffer) {
    KroCriticalSection* lock = &buffer->m_cs;
    if (t_noWait > 0) {
        if (!os::TryEnterLock(lock)) {
            MarkPending(buffer);
            // The holder may have ended its hold before the mark was made.
            if (!TryEnterBriefly(lock)) return false;
        }
    } else {
        os::EnterLock(lock);
    }
    if (MustDefer(buffer)) {
        os::LeaveLock(lock);
        return false;
    }
    return true;
}

void Forget(CZEMImageBuffer* buffer) {
    const int i = FindHold(buffer);
    if (i >= 0) DropHold(i);
    TableGuard guard;
    const int slot = FindSlot(buffer);
    if (slot < 0) return;
    g_slots[slot] = g_slots[--g_used];
    g_active.store(g_used);
}

bool TryEnterBriefly(KroCriticalSection* pLock) {
    constexpr int kTries = 16;
    for (int i = 0; i < kTries; ++i) {
        if (os::TryEnterLock(pLock)) return true;
        std::this_thread::yield();
    }
    return false;
}

NoWait::NoWait() { ++t_noWait; }
NoWait::~NoWait() { --t_noWait; }

}  // namespace swap
}  // namespace kro
