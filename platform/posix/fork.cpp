// The one pthread_atfork registration. The walk holds the table's lock from
// its prepare to its parent or child step, so that a join made meanwhile
// lands after the fork, before its subsystem first takes its lock.
#include "platform/fork.h"

#include <pthread.h>

#include "platform/mutex.h"

namespace kro {
namespace os {
namespace {

constexpr int kRanks = static_cast<int>(ForkRank::Count);

Mutex g_tableLock;
ForkHooks g_table[kRanks] = {};  // g_tableLock held

pthread_once_t g_registerOnce = PTHREAD_ONCE_INIT;
bool g_bRegistered = false;

void Prepare() {
    g_tableLock.Lock();
    for (const ForkHooks& hooks : g_table)
        if (hooks.prepare != nullptr) hooks.prepare();
}

void InParent() {
    for (int i = kRanks - 1; i >= 0; --i)
        if (g_table[i].parent != nullptr) g_table[i].parent();
    g_tableLock.Unlock();
}

void InChild() {
    for (int i = kRanks - 1; i >= 0; --i)
        if (g_table[i].child != nullptr) g_table[i].child();
    g_tableLock.Unlock();
}

void Register() { g_bRegistered = pthread_atfork(Prepare, InParent, InChild) == 0; }

}  // namespace

bool JoinFork(ForkRank rank, const ForkHooks& hooks) {
    pthread_once(&g_registerOnce, Register);
    if (!g_bRegistered) return false;
    MutexGuard guard(g_tableLock);
    g_table[static_cast<int>(rank)] = hooks;
    return true;
}

}  // namespace os
}  // namespace kro
