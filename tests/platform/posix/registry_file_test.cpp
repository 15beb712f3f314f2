// The POSIX registry file as the system can change it under the library:
// special files put at its path, descriptors running out.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry_reads.h"

namespace {

using kro::os::RegistryRead;
using kro_test::kRootKey;

std::string RegistryPath() { return std::getenv("KRO_REGISTRY_FILE"); }

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Lowers the soft descriptor limit and takes every descriptor left under it;
// all is given back on destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit low = m_saved;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_errno = errno;
                break;
            }
            m_taken.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : m_taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    int Errno() const { return m_errno; }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
    int m_errno = 0;
};

using kro_test::RegFileTest;

// A read while no descriptor is free finds no keys, like a missing file;
// the next read, with descriptors free again, reads the file. First as the
// very first read, then as the read of a changed file.
TEST_F(RegFileTest, AReadThatFailedIsTriedAgain) {
    for (const bool readBefore : {false, true}) {
        SCOPED_TRACE(readBefore ? "a changed file" : "the first read");
        registry.SetDword(kRootKey, L"V", 1);
        if (readBefore) {
            ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
            registry.SetDword(kRootKey, L"V", 2);
        }
        {
            DescriptorsExhausted exhausted;
            ASSERT_EQ(exhausted.Errno(), EMFILE);
            EXPECT_EQ(Read(kRootKey, L"V"), RegistryRead::NoKey);
        }
        ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
        EXPECT_EQ(buffer[0], readBefore ? 2 : 1);
    }
}

// The path swapped between a regular file and a FIFO without a writer while
// a child process reads: opening the FIFO for reading would wait for ever,
// so the child must finish its reads whatever it finds at the path.
TEST_F(RegFileTest, AFifoSwappedInForTheFileNeverBlocks) {
    const std::string path = RegistryPath();
    registry.SetDword(kRootKey, L"V", 1);
    const std::string text = registry.Render();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            uint8_t value[4];
            uint32_t n = sizeof(value);
            kro::os::ReadRegistryValue(kRootKey, L"V", value, &n);
        }
        _exit(0);
    }
    const std::string fifo = path + ".fifo";
    const std::string regular = path + ".regular";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t done = 0;
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
        mkfifo(fifo.c_str(), 0600);
        rename(fifo.c_str(), path.c_str());
        WriteFile(regular, text);
        rename(regular.c_str(), path.c_str());
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "a read of the registry blocked on the FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    unlink(fifo.c_str());
}

}  // namespace
