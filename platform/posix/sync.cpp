// Recursive locks.
#include <pthread.h>

#include "platform/os.h"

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

}  // namespace os
}  // namespace kro
