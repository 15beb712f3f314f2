// The one pthread_atfork registration. The walk holds the table's lock from
// its prepare to its parent or child step, so that a join made meanwhile
// lands after the fork, before its subsystem first takes its lock.
//
// Nothing here waits inside a function-local static's initialisation: a
// child forked while another thread waited there would find it never
// finished. pthread_once is safe in that case (a child runs an unfinished
// once again), so the registration may be made twice in such a child: the
// walk then runs once per fork all the same.
#include "platform/fork.h"

#include <pthread.h>

#include "platform/atomics.h"
#include "platform/mutex.h"

namespace kro {
namespace os {
namespace {

constexpr int kRanks = static_cast<int>(ForkRank::Count);

Mutex g_tableLock;
ForkHooks g_table[kRanks] = {};  // g_tableLock held
bool g_joined[kRanks] = {};      // written once each, g_tableLock held

pthread_once_t g_registerOnce = PTHREAD_ONCE_INIT;
bool g_bRegistered = false;
// Walks begun by this thread's fork: a second registration's handlers find
// the walk made. Per thread, so that a fork on another thread waits for the
// table's lock instead.
thread_local int t_nWalks = 0;
thread_local int t_nUnwalked = 0;  // UnwalkedFork objects of this thread

void Prepare() {
    if (t_nUnwalked > 0 || t_nWalks++ > 0) return;
    g_tableLock.Lock();
    for (const ForkHooks& hooks : g_table)
        if (hooks.prepare != nullptr) hooks.prepare();
}

template <typename Step>
void After(Step step) {
    if (t_nUnwalked > 0 || --t_nWalks > 0) return;
    for (int i = kRanks - 1; i >= 0; --i) step(g_table[i]);
    g_tableLock.Unlock();
}

void InParent() {
    After([](const ForkHooks& hooks) {
        if (hooks.parent != nullptr) hooks.parent();
    });
}

void InChild() {
    After([](const ForkHooks& hooks) {
        if (hooks.child != nullptr) hooks.child();
    });
}

void Register() { g_bRegistered = pthread_atfork(Prepare, InParent, InChild) == 0; }

}  // namespace

bool JoinFork(ForkRank rank, const ForkHooks& hooks) {
    const int at = static_cast<int>(rank);
    if (LoadAcquire(&g_joined[at])) return true;
    pthread_once(&g_registerOnce, Register);
    if (!g_bRegistered) return false;
    MutexGuard guard(g_tableLock);
    g_table[at] = hooks;
    StoreRelease(&g_joined[at], true);
    return true;
}

UnwalkedFork::UnwalkedFork() { ++t_nUnwalked; }
UnwalkedFork::~UnwalkedFork() { --t_nUnwalked; }

}  // namespace os
}  // namespace kro
