// Clock and identity.
#include <ctime>

#include "platform/fault.h"
#include "platform/os.h"

namespace kro {
namespace os {

// Milliseconds in 32 bits, wrapping to 0 about every 49.7 days; an unsigned difference of two
// readings stays right across one wrap.
uint32_t TickCount() { return GetTickCount() + KRO_TICK_OFFSET(); }
uint32_t ProcessId() { return GetCurrentProcessId(); }
uint32_t ThreadId() { return GetCurrentThreadId(); }
Status NoMemory() { return Failure(ERROR_NOT_ENOUGH_MEMORY); }

void LocalClock(int* pnHour, int* pnMinute, int* pnSecond) {
    const time_t now = time(nullptr);
    tm local{};
    // Microsoft's argument order: the destination comes first, the reverse of C11's localtime_s.
    localtime_s(&local, &now);
    *pnHour = local.tm_hour;
    *pnMinute = local.tm_min;
    *pnSecond = local.tm_sec;
}

}  // namespace os
}  // namespace kro
