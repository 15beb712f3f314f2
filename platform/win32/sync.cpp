// Recursive locks (critical sections) and interlocked counters.
#include "../os.h"

namespace kro {
namespace os {

void InitLock(KroCriticalSection* pLock) { InitializeCriticalSection(pLock); }
void EnterLock(KroCriticalSection* pLock) { EnterCriticalSection(pLock); }
bool TryEnterLock(KroCriticalSection* pLock) { return TryEnterCriticalSection(pLock) != FALSE; }
void LeaveLock(KroCriticalSection* pLock) { LeaveCriticalSection(pLock); }
void DeleteLock(KroCriticalSection* pLock) { DeleteCriticalSection(pLock); }

// LONG is 32 bits on Windows.
static_assert(sizeof(LONG) == sizeof(int32_t), "interlocked operations work on 32 bits");

int32_t AtomicIncrement(int32_t* pValue) {
    return InterlockedIncrement(reinterpret_cast<volatile LONG*>(pValue));
}
int32_t AtomicDecrement(int32_t* pValue) {
    return InterlockedDecrement(reinterpret_cast<volatile LONG*>(pValue));
}
bool AtomicCompareExchange(int32_t* pValue, int32_t* pnExpected, int32_t nDesired) {
    const LONG found = InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(pValue),
                                                  nDesired, *pnExpected);
    if (found == *pnExpected) return true;
    *pnExpected = found;
    return false;
}

// On x64 an aligned volatile access of up to 8 bytes is one plain load or
// store, with both compiler families: relaxed atomic, without a fence.
int32_t LoadRelaxed(const int32_t* pValue) { return *static_cast<const volatile int32_t*>(pValue); }
void StoreRelaxed(int32_t* pValue, int32_t nValue) { *static_cast<volatile int32_t*>(pValue) = nValue; }
uint32_t LoadRelaxed(const uint32_t* pValue) { return *static_cast<const volatile uint32_t*>(pValue); }
void StoreRelaxed(uint32_t* pValue, uint32_t nValue) { *static_cast<volatile uint32_t*>(pValue) = nValue; }
bool LoadRelaxed(const bool* pValue) { return *static_cast<const volatile bool*>(pValue); }
void StoreRelaxed(bool* pValue, bool bValue) { *static_cast<volatile bool*>(pValue) = bValue; }

}  // namespace os
}  // namespace kro
