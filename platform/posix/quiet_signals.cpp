/*
 * The constructor blocks the signals and records which were already pending; the destructor
 * compares against that record to take only the new ones.
 */
#include "platform/posix/quiet_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kro {
namespace os {
namespace {

const int kSignals[] = {SIGPIPE, SIGXFSZ};

sigset_t Guarded() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

QuietSignals::QuietSignals() {
    const sigset_t set = Guarded();
    sigemptyset(&m_pendingBefore);
    m_bBlocked = pthread_sigmask(SIG_BLOCK, &set, &m_old) == 0;
    if (m_bBlocked) sigpending(&m_pendingBefore);
}

QuietSignals::~QuietSignals() {
    if (!m_bBlocked) return;
    const int err = errno;  // the guarded call's code is what the caller reads
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig : kSignals) {
        if (!sigismember(&pending, sig) || sigismember(&m_pendingBefore, sig)) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        // With a zero timeout this takes the signal without waiting; only an interrupted call is
        // repeated.
        while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // The old mask returns last: a signal still pending and no longer blocked would be delivered
    // at once.
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    errno = err;
}

}  // namespace os
}  // namespace kro
