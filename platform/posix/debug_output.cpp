// Debugger output: one write per line to $KRO_DEBUG_OUTPUT (opened once, in
// append mode) or to standard error.
//
// Nothing here may hang or end the host: the file is opened and written
// without blocking (a FIFO without a reader is opened again at the next
// line; a line that would block is dropped), SIGPIPE and SIGXFSZ are held
// off around each write, and standard error is used only if it was open at
// the first line (a descriptor 2 opened later belongs to someone else).
//
// Standard error is the host's descriptor: its file status flags are shared
// with the host and never changed here. A pipe or FIFO is written through a
// description of its own, opened non-blocking through /proc/self/fd/2; a
// socket with MSG_DONTWAIT. Anything else that could block (a terminal, a
// device, or a pipe where /proc is missing) is written only when poll finds
// room for the line, lines longer than PIPE_BUF dropped; regular files are
// written as they are.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/atomics.h"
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
    Plain,   // a write as it is: the debug file, or standard error as a regular file
    Pipe,    // standard error as a pipe or FIFO, through fd, while fd 2 is still it
    Socket,  // standard error as a socket
    Polled,  // standard error as anything else
};

struct Output {
    Way way;
    int fd;
    dev_t dev;  // Pipe: what fd 2 was
    ino_t ino;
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

Output ForStandardError() {
    if (StandardError() < 0) return Output{Way::Nowhere, -1, 0, 0};
    struct stat st {};
    if (fstat(2, &st) != 0) return Output{Way::Nowhere, -1, 0, 0};
    if (S_ISREG(st.st_mode)) return Output{Way::Plain, 2, 0, 0};
    if (S_ISSOCK(st.st_mode)) return Output{Way::Socket, 2, 0, 0};
    if (S_ISFIFO(st.st_mode)) {
        const int fd = OpenAboveStdio("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY);
        struct stat own {};
        if (fd >= 0 && fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino)
            return Output{Way::Pipe, fd, st.st_dev, st.st_ino};
        if (fd >= 0) close(fd);
    }
    return Output{Way::Polled, 2, 0, 0};
}

// Null while the debug file is a FIFO without a reader, or without memory.
Output* Choose() {
    Output chosen{Way::Nowhere, -1, 0, 0};
    const char* path = Environment(Variable::DebugOutput);
    const int fd = path == nullptr
                       ? -1
                       : OpenAboveStdio(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd >= 0) {
        chosen = Output{Way::Plain, fd, 0, 0};
    } else if (path != nullptr && errno == ENXIO) {
        return nullptr;
    } else {
        chosen = ForStandardError();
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
    JoinFork(ForkRank::DebugOutput, {TakePollLock, GivePollLock, GivePollLock});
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

// Whether fd 2 is still the pipe the output's own description writes to.
bool StillThePipe(const Output& output) {
    struct stat st {};
    return fstat(2, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == output.dev && st.st_ino == output.ino;
}

void WriteLine(const char* p, size_t n) {
    const Output* output = TheOutput();
    if (output == nullptr || output->way == Way::Nowhere) return;
    QuietSignals quiet;
    // EAGAIN (a full pipe) drops the line; O_APPEND makes each write to the
    // debug file land whole at the end, whatever other threads do.
    switch (output->way) {
        case Way::Plain:
            while (write(output->fd, p, n) < 0 && errno == EINTR) {
            }
            break;
        case Way::Pipe:
            if (!StillThePipe(*output)) {
                WritePolled(2, p, n);  // the host put something else there
                break;
            }
            while (write(output->fd, p, n) < 0 && errno == EINTR) {
            }
            break;
        case Way::Socket:
            if (send(2, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) WritePolled(2, p, n);
            break;
        case Way::Polled: WritePolled(2, p, n); break;
        case Way::Nowhere: break;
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
