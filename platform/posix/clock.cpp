// Clock, identity and the last error.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/fault.h"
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

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
uint32_t LastError() { return static_cast<uint32_t>(errno); }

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
