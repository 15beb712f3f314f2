/*
 * Both opens end in one openat, retried on EINTR, whose result is duplicated upwards when it lands
 * below 3.
 */
#include "platform/posix/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kro {
namespace os {

int AboveStdio(int fd) {
    // A failed open's -1 passes through with its errno intact.
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may overwrite the errno a failed fcntl left for the caller.
    const int err = errno;
    close(fd);
    errno = err;
    return moved;
}

int OpenAboveStdio(const char* pszPath, int nFlags, unsigned nMode) {
    return OpenAtAboveStdio(AT_FDCWD, pszPath, nFlags, nMode);
}

int OpenAtAboveStdio(int nDir, const char* pszPath, int nFlags, unsigned nMode) {
    int fd;
    do {
        fd = openat(nDir, pszPath, nFlags | O_CLOEXEC, static_cast<mode_t>(nMode));
    } while (fd < 0 && errno == EINTR);
    return AboveStdio(fd);
}

}  // namespace os
}  // namespace kro
