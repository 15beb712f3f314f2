#include "platform/posix/file_limit.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fork.h"

namespace kro {
namespace os {

uint64_t FileSizeLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

bool SizePastLimit(int fd, uint64_t nSize) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < nSize))
        return false;
    // The child shares this process's memory until it exits: system calls only.
    const UnwalkedFork unwalked;
    const pid_t child = vfork();
    if (child == 0) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        _exit(setrlimit(RLIMIT_FSIZE, &raised) == 0 && ftruncate(fd, static_cast<off_t>(nSize)) == 0 ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The file says what was done: a host's SIGCHLD handler may reap the child first.
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == nSize;
}

}  // namespace os
}  // namespace kro
