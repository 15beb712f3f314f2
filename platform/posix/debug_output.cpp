// Debugger output: one write per line to $KRO_DEBUG_OUTPUT (opened once, in
// append mode) or to standard error.
//
// Nothing here may hang or end the host: the file is opened and written
// without blocking (a FIFO without a reader is opened again at the next
// line; a line that would block is dropped), SIGPIPE and SIGXFSZ are held
// off around each write, and standard error is used only if it was open at
// the first line (a descriptor 2 opened later belongs to someone else).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atomics.h"
#include "platform/os.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/quiet_signals.h"
#include "platform/posix/utf8.h"

namespace kro {
namespace os {
namespace {

constexpr int kNotYet = -2;
constexpr int kNowhere = -1;

int g_nOutput = kNotYet;
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;
// Standard error as found at the first line: open, or not to be used.
int g_nStandardError = kNotYet;

int StandardError() {
    if (g_nStandardError == kNotYet) g_nStandardError = fcntl(2, F_GETFD) >= 0 ? 2 : kNowhere;
    return g_nStandardError;
}

// g_openLock held. kNotYet while the file is a FIFO without a reader.
int Open() {
    const char* path = std::getenv("KRO_DEBUG_OUTPUT");
    if (path == nullptr || *path == 0) return StandardError();
    const int fd = OpenAboveStdio(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd >= 0) return fd;
    if (errno == ENXIO) return kNotYet;
    return StandardError();
}

int OutputDescriptor() {
    int fd = LoadAcquire(&g_nOutput);
    if (fd != kNotYet) return fd;
    pthread_mutex_lock(&g_openLock);
    fd = g_nOutput;
    if (fd == kNotYet) {
        fd = Open();
        StoreRelease(&g_nOutput, fd);
    }
    pthread_mutex_unlock(&g_openLock);
    return fd;
}

void WriteLine(const char* p, size_t n) {
    const int fd = OutputDescriptor();
    if (fd < 0) return;
    QuietSignals quiet;
    // O_APPEND makes each write land whole at the end, whatever other threads
    // do; EAGAIN (a full pipe) drops the line.
    while (write(fd, p, n) < 0 && errno == EINTR) {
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
