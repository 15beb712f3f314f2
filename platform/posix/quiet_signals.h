// Writes that must not kill the host: a pipe whose reader left raises
// SIGPIPE, a file growing past RLIMIT_FSIZE raises SIGXFSZ, and both end the
// process by default. While a QuietSignals lives, both are blocked on this
// thread, so the write fails with EPIPE or EFBIG instead; on leaving, a
// signal the guarded code raised is consumed, one that was pending before is
// left for the host.
#pragma once

#include <signal.h>

namespace kro {
namespace os {

class QuietSignals {
public:
    QuietSignals();
    ~QuietSignals();
    QuietSignals(const QuietSignals&) = delete;
    QuietSignals& operator=(const QuietSignals&) = delete;

private:
    sigset_t m_old;
    sigset_t m_pendingBefore;
    bool m_bBlocked;
};

}  // namespace os
}  // namespace kro
