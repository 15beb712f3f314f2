// Recursive locks and atomic counters.
#include <pthread.h>

#include "../os.h"

namespace kro {
namespace os {

void InitLock(KroCriticalSection* pLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(pLock, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterLock(KroCriticalSection* pLock) { pthread_mutex_lock(pLock); }
bool TryEnterLock(KroCriticalSection* pLock) { return pthread_mutex_trylock(pLock) == 0; }
void LeaveLock(KroCriticalSection* pLock) { pthread_mutex_unlock(pLock); }
void DeleteLock(KroCriticalSection* pLock) { pthread_mutex_destroy(pLock); }

int32_t AtomicIncrement(int32_t* pValue) { return __atomic_add_fetch(pValue, 1, __ATOMIC_SEQ_CST); }
int32_t AtomicDecrement(int32_t* pValue) { return __atomic_sub_fetch(pValue, 1, __ATOMIC_SEQ_CST); }
bool AtomicCompareExchange(int32_t* pValue, int32_t* pnExpected, int32_t nDesired) {
    return __atomic_compare_exchange_n(pValue, pnExpected, nDesired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

int32_t LoadRelaxed(const int32_t* pValue) { return __atomic_load_n(pValue, __ATOMIC_RELAXED); }
void StoreRelaxed(int32_t* pValue, int32_t nValue) { __atomic_store_n(pValue, nValue, __ATOMIC_RELAXED); }
uint32_t LoadRelaxed(const uint32_t* pValue) { return __atomic_load_n(pValue, __ATOMIC_RELAXED); }
void StoreRelaxed(uint32_t* pValue, uint32_t nValue) { __atomic_store_n(pValue, nValue, __ATOMIC_RELAXED); }
bool LoadRelaxed(const bool* pValue) { return __atomic_load_n(pValue, __ATOMIC_RELAXED); }
void StoreRelaxed(bool* pValue, bool bValue) { __atomic_store_n(pValue, bValue, __ATOMIC_RELAXED); }

}  // namespace os
}  // namespace kro
