// Debug lines to standard error while the host changes what descriptor 2
// is: each line goes to what it is at that moment, never waits on a pipe
// nobody reads, and nothing of the library's keeps a pipe open once the
// host has let go of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "platform/posix/environment.h"

namespace {

using namespace kro::os;

// Everything readable from fd now, without waiting.
std::string Drain(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return text;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// Whether the reader fd sees the end of its pipe within two seconds, once
// what is in it has been read.
bool SeesEnd(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Fills the pipe behind the write end fd, leaving fd's flags as they were.
void Fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

enum class First { RegularFile, Pipe, Socket };

// Descriptor 2 is first a regular file, a pipe or a socket; after the first
// line the host puts a full pipe nobody reads there, empties it, and closes
// descriptor 2 the way a daemon does, then forks. Also where the kernel
// cannot write a pipe without waiting unless the descriptor says so.
TEST(StandardError, EachLineFollowsWhatDescriptorTwoIsNow) {
    kro_test::UseFreshProcessForDeathTests();
    struct Case {
        First first;
        bool pipesWait;
    };
    const Case cases[] = {{First::RegularFile, false},
                          {First::Pipe, false},
                          {First::Socket, false},
                          {First::RegularFile, true},
                          {First::Pipe, true}};
    for (const Case& c : cases) {
        const First first = c.first;
        SCOPED_TRACE(testing::Message() << static_cast<int>(first) << (c.pipesWait ? ", pipes wait" : ""));
        const auto scenario = [&] {
            alarm(20);  // a line that waits ends the child with SIGALRM
            kro::fault::FailAlways(kro::fault::Op::PipeNoWait, c.pipesWait);
            unsetenv("KRO_DEBUG_OUTPUT");
            ReadEnvironmentAgain();
            int reader = -1;  // the far end of what descriptor 2 is first
            if (first == First::RegularFile) {
                char path[] = "/tmp/kro-stderr-XXXXXX";
                const int fd = mkstemp(path);
                KRO_CHILD_CHECK(fd >= 0, 1);
                unlink(path);
                reader = dup(fd);
                KRO_CHILD_CHECK(dup2(fd, 2) == 2, 2);
                close(fd);
            } else {
                int ends[2];
                KRO_CHILD_CHECK(
                    first == First::Pipe ? pipe(ends) == 0 : socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0,
                    1);
                reader = ends[0];
                KRO_CHILD_CHECK(dup2(ends[1], 2) == 2, 2);
                close(ends[1]);
            }
            DebugOutputA("first line\n");
            std::string text;
            if (first == First::RegularFile) {
                char got[64] = {};
                KRO_CHILD_CHECK(pread(reader, got, sizeof(got) - 1, 0) == 11, 3);
                text = got;
            } else {
                text = Drain(reader);
            }
            KRO_CHILD_CHECK(text == "first line\n", 3);

            int full[2];
            KRO_CHILD_CHECK(pipe(full) == 0, 4);
            Fill(full[1]);
            KRO_CHILD_CHECK(dup2(full[1], 2) == 2, 5);
            close(full[1]);
            const int hostFlags = fcntl(2, F_GETFL);
            DebugOutputA("a line with no room\n");  // returns, dropped
            KRO_CHILD_CHECK(fcntl(2, F_GETFL) == hostFlags, 6);
            KRO_CHILD_CHECK(Drain(full[0]).find_first_not_of('x') == std::string::npos, 7);
            DebugOutputA("a line with room\n");
            KRO_CHILD_CHECK(Drain(full[0]) == "a line with room\n", 8);

            close(2);
            int hold[2];
            KRO_CHILD_CHECK(pipe(hold) == 0, 9);
            const pid_t child = fork();
            KRO_CHILD_CHECK(child >= 0, 10);
            if (child == 0) {  // forked after the close: holds nothing of it
                close(hold[1]);
                char c;
                (void)!read(hold[0], &c, 1);
                std::_Exit(0);
            }
            close(hold[0]);
            KRO_CHILD_CHECK(SeesEnd(full[0]), 11);
            if (first != First::RegularFile) KRO_CHILD_CHECK(SeesEnd(reader), 12);
            close(hold[1]);
            waitpid(child, nullptr, 0);
            DebugOutputA("a line with no standard error\n");
            _exit(0);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
