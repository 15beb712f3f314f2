// Clock and identity.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/fork.h"
#include "platform/os.h"

namespace kro {
namespace os {

// Milliseconds of the monotonic clock, wrapping at 32 bits like GetTickCount.
uint32_t TickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u) +
           KRO_TICK_OFFSET();
}

namespace {

// Both ids are asked at every section's creation: each is a system call,
// so they are kept, and forgotten in a forked child (which has ids of its
// own; the thread running the handler is its only thread).
uint32_t g_nProcessId = 0;
thread_local uint32_t t_nThreadId = 0;

void ForgetIds() {
    StoreRelaxed(&g_nProcessId, 0u);
    t_nThreadId = 0;
}

// Joined at first use: nothing of the library runs at load.
bool Keep() { return JoinFork(ForkRank::Clock, {nullptr, nullptr, ForgetIds}); }

}  // namespace

uint32_t ProcessId() {
    uint32_t id = LoadRelaxed(&g_nProcessId);
    if (id == 0) {
        id = static_cast<uint32_t>(getpid());
        if (Keep()) StoreRelaxed(&g_nProcessId, id);
    }
    return id;
}

uint32_t ThreadId() {
    uint32_t id = t_nThreadId;
    if (id == 0) {
        id = static_cast<uint32_t>(syscall(SYS_gettid));
        if (Keep()) t_nThreadId = id;
    }
    return id;
}
Status NoMemory() { return Failure(ENOMEM); }

void LocalClock(int* pnHour, int* pnMinute, int* pnSecond) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    *pnHour = local.tm_hour;
    *pnMinute = local.tm_min;
    *pnSecond = local.tm_sec;
}

}  // namespace os
}  // namespace kro
