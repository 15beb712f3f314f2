// Recursive locks (critical sections).
#include "platform/os.h"

namespace kro {
namespace os {

void InitLock(KroCriticalSection* pLock) { InitializeCriticalSection(pLock); }
// The owning thread may enter again; each entry needs its own LeaveLock before other threads can
// get in.
void EnterLock(KroCriticalSection* pLock) { EnterCriticalSection(pLock); }
// Returns at once: false means another thread owns the lock, and then LeaveLock must not be
// called.
bool TryEnterLock(KroCriticalSection* pLock) { return TryEnterCriticalSection(pLock) != FALSE; }
void LeaveLock(KroCriticalSection* pLock) { LeaveCriticalSection(pLock); }
void DeleteLock(KroCriticalSection* pLock) { DeleteCriticalSection(pLock); }

}  // namespace os
}  // namespace kro
