// Debugger output: one write per line to $KRO_DEBUG_OUTPUT (opened once, in
// append mode) or to standard error.
//
// Nothing here may hang or end the host: the file is opened and written
// without blocking (a FIFO without a reader is opened again at the next
// line; a line that would block is dropped), SIGPIPE and SIGXFSZ are held
// off around each write, and standard error is used only if it was open at
// the first line (a descriptor 2 opened later belongs to someone else).
//
// Standard error is the host's descriptor, and the host may replace or
// close it at any time: each line is written as what descriptor 2 is at
// that moment asks, and nothing of it is kept between lines, so a pipe the
// host has let go of is never held open here. Its file status flags are
// shared with the host and never changed. What can be seeked (a regular
// file, /dev/null) is written as it is; a pipe, FIFO or socket with
// RWF_NOWAIT (where the kernel lacks it, a FIFO through a description of
// the line's own, opened non-blocking through /proc/self/fd/2, and a socket
// with MSG_DONTWAIT). Anything else that could block (a terminal, a device,
// or a pipe where neither works) is written only when poll finds room for
// the line, lines longer than PIPE_BUF dropped.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/fork.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/environment.h"
#include "platform/posix/quiet_signals.h"
#include "platform/posix/utf8.h"

namespace kro {
namespace os {
namespace {

enum class Way {
    Nowhere,
    File,           // the debug file
    StandardError,  // whatever descriptor 2 is at each line
};

struct Output {
    Way way;
    int fd;
};

// Chosen at the first line and kept; threads that meet there each choose,
// and the first choice published stays, so no thread ever waits here.
Output* g_pOutput = nullptr;

constexpr int kNotYet = -2;
// Standard error as found at the first line: 2 if open, else -1.
int g_nStandardError = kNotYet;

int StandardError() {
    int found = LoadAcquire(&g_nStandardError);
    if (found != kNotYet) return found;
    const int now = fcntl(2, F_GETFD) >= 0 ? 2 : -1;
    return AtomicCompareExchange(&g_nStandardError, &found, now) ? now : found;
}

// Null while the debug file is a FIFO without a reader, or without memory.
Output* Choose() {
    Output chosen{Way::Nowhere, -1};
    const char* path = Environment(Variable::DebugOutput);
    const int fd = path == nullptr
                       ? -1
                       : OpenAboveStdio(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd >= 0) {
        chosen = Output{Way::File, fd};
    } else if (path != nullptr && errno == ENXIO) {
        return nullptr;
    } else if (StandardError() >= 0) {
        chosen = Output{Way::StandardError, 2};
    }
    auto* output = new (std::nothrow) Output(chosen);
    if (output == nullptr && chosen.fd > 2) close(chosen.fd);
    return output;
}

const Output* TheOutput() {
    Output* output = LoadAcquire(&g_pOutput);
    if (output != nullptr) return output;
    Output* mine = Choose();
    if (mine == nullptr) return nullptr;
    if (AtomicCompareExchange(&g_pOutput, &output, mine)) return mine;
    if (mine->fd > 2) close(mine->fd);  // another thread's choice came first
    delete mine;
    return output;
}

// Serialises poll and write, so that the room one thread found is not
// taken by another of ours.
Mutex g_pollLock;
void TakePollLock() { g_pollLock.Lock(); }
void GivePollLock() { g_pollLock.Unlock(); }

void WritePolled(int fd, const char* p, size_t n) {
    static const bool forkSafe = AtFork(TakePollLock, GivePollLock, GivePollLock);
    (void)forkSafe;
    if (n > PIPE_BUF) return;
    MutexGuard guard(g_pollLock);
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready != 1 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    while (write(fd, p, n) < 0 && errno == EINTR) {
    }
}

// False where the kernel cannot write descriptor 2 without waiting unless
// its flags say so (a terminal; a pipe or socket on older kernels); a line
// with no room is dropped.
bool WriteNoWait(const char* p, size_t n) {
    iovec line{const_cast<char*>(p), n};
    ssize_t written;
    do {
        written = KRO_INJECT_FAULT(fault::Op::PipeNoWait) ? (errno = EOPNOTSUPP, -1)
                                                          : pwritev2(2, &line, 1, -1, RWF_NOWAIT);
    } while (written < 0 && errno == EINTR);
    return written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS);
}

// The FIFO found at descriptor 2, through a description of the line's own
// that never blocks, closed at once.
void WriteOwnDescription(const struct stat& fifo, const char* p, size_t n) {
    const int fd = OpenAboveStdio("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENXIO) WritePolled(2, p, n);  // ENXIO: a FIFO without a reader
        return;
    }
    struct stat own {};
    if (fstat(fd, &own) == 0 && own.st_dev == fifo.st_dev && own.st_ino == fifo.st_ino) {
        while (write(fd, p, n) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

void WriteStandardError(const char* p, size_t n) {
    // The cheapest question that tells a regular file from what could block
    // (fstat would make each following write update the file's times).
    if (lseek(2, 0, SEEK_CUR) >= 0) {
        while (write(2, p, n) < 0 && errno == EINTR) {
        }
        return;
    }
    if (errno != ESPIPE || WriteNoWait(p, n)) return;  // EBADF: closed by the host
    struct stat st {};
    if (fstat(2, &st) != 0) return;
    if (S_ISFIFO(st.st_mode)) {
        WriteOwnDescription(st, p, n);
    } else if (!S_ISSOCK(st.st_mode) ||
               (send(2, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK)) {
        WritePolled(2, p, n);
    }
}

void WriteLine(const char* p, size_t n) {
    const Output* output = TheOutput();
    if (output == nullptr || output->way == Way::Nowhere) return;
    QuietSignals quiet;
    if (output->way == Way::StandardError) {
        WriteStandardError(p, n);
        return;
    }
    // O_APPEND makes each write to the debug file land whole at the end,
    // whatever other threads do; EAGAIN (a full FIFO) drops the line.
    while (write(output->fd, p, n) < 0 && errno == EINTR) {
    }
}

}  // namespace

void DebugOutputA(const char* pszLine) { WriteLine(pszLine, std::strlen(pszLine)); }

void DebugOutputW(const wchar_t* pszLine) {
    std::string line;
    try {
        AppendUtf8(line, pszLine);
    } catch (...) {
        return;  // diagnostics never fail an operation
    }
    WriteLine(line.data(), line.size());
}

}  // namespace os
}  // namespace kro
