// The POSIX registry file as the system can change it under the library:
// every kind of change to what its path names, seen by the next read;
// special files put at its path, descriptors running out, a fork.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "platform/posix/environment.h"
#include "registry_reads.h"

namespace {

using kro::os::RegistryRead;
using kro_test::kRootKey;

std::string RegistryPath() { return std::getenv("KRO_REGISTRY_FILE"); }

// The library reads its environment once; a test that names another file
// has it read again.
void UseRegistryPath(const std::string& path) {
    setenv("KRO_REGISTRY_FILE", path.c_str(), 1);
    kro::os::ReadEnvironmentAgain();
}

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
namespace fs = std::filesystem;

// Files of the same size whatever the value, so that size tells no edit apart.
std::string RegText(uint32_t value) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n\"V\"=dword:%08x\n", value);
    return text;
}

// Rewrites the file in place: same inode, same size.
void Overwrite(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
}

// A registry path in a directory of its own, set as KRO_REGISTRY_FILE, and
// the environment given back afterwards.
class ScratchPath {
public:
    explicit ScratchPath(bool throughLink, bool inMissingDir) {
        char base[] = "/tmp/kro-registry-dir-XXXXXX";
        m_base = mkdtemp(base);
        fs::create_directory(m_base + "/real");
        if (throughLink) {
            fs::create_directory_symlink("real", m_base + "/d");
        } else {
            fs::create_directory(m_base + "/d");
        }
        m_dir = m_base + "/d" + (inMissingDir ? "/sub" : "");
        m_path = m_dir + "/registry.reg";
        m_saved = RegistryPath();
        UseRegistryPath(m_path);
    }
    ~ScratchPath() {
        UseRegistryPath(m_saved);
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }
    const std::string& Base() const { return m_base; }
    const std::string& Dir() const { return m_dir; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_base, m_dir, m_path, m_saved;
};

struct Change {
    const char* name;
    bool fileFirst;     // the file exists before the change
    bool inMissingDir;  // its directory does not exist before the change
    bool needsWatch;    // invisible to a comparison of status
    std::function<void(const ScratchPath&)> apply;
    bool gone;  // after the change the key is missing
};

// Each change leaves V = 2 or no file, and must be seen by the next read,
// both where the path can be watched and where it goes through a symbolic
// link and the status of the file is compared at every read instead.
TEST_F(RegFileTest, EveryChangeIsSeenByTheNextRead) {
    const Change changes[] = {
        {"edited in place", true, false, false, [](const ScratchPath& p) { Overwrite(p.Path(), RegText(2)); },
         false},
        {"edited in place with its times put back", true, false, true,
         [](const ScratchPath& p) {
             struct stat before {};
             ASSERT_EQ(stat(p.Path().c_str(), &before), 0);
             Overwrite(p.Path(), RegText(2));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, p.Path().c_str(), times, 0), 0);
         },
         false},
        {"replaced by a rename", true, false, false,
         [](const ScratchPath& p) {
             WriteFile(p.Path() + ".new", RegText(2));
             ASSERT_EQ(rename((p.Path() + ".new").c_str(), p.Path().c_str()), 0);
         },
         false},
        {"edited through a hard link made after the read", true, false, false,
         [](const ScratchPath& p) {
             const std::string link = p.Base() + "/real/link.reg";
             ASSERT_EQ(::link(p.Path().c_str(), link.c_str()), 0);
             Overwrite(link, RegText(2));
         },
         false},
        {"deleted", true, false, false, [](const ScratchPath& p) { unlink(p.Path().c_str()); }, true},
        {"created", false, false, false, [](const ScratchPath& p) { WriteFile(p.Path(), RegText(2)); },
         false},
        {"created with its directory", false, true, false,
         [](const ScratchPath& p) {
             fs::create_directory(p.Dir());
             WriteFile(p.Path(), RegText(2));
         },
         false},
        {"its directory replaced", true, false, false,
         [](const ScratchPath& p) {
             fs::rename(p.Dir(), p.Base() + "/old");
             fs::create_directory(p.Dir());
             WriteFile(p.Path(), RegText(2));
         },
         false},
        {"another file named by the environment", true, false, false,
         [](const ScratchPath& p) {
             const std::string other = p.Base() + "/other.reg";
             WriteFile(other, RegText(2));
             UseRegistryPath(other);
         },
         false},
    };
    for (const bool throughLink : {false, true}) {
        for (const Change& change : changes) {
            if (throughLink && change.needsWatch) continue;
            SCOPED_TRACE(std::string(change.name) + (throughLink ? ", through a link" : ""));
            const ScratchPath scratch(throughLink, change.inMissingDir);
            if (change.fileFirst) {
                WriteFile(scratch.Path(), RegText(1));
                ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
                ASSERT_EQ(buffer[0], 1);
            } else {
                ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::NoKey);
            }
            change.apply(scratch);
            if (change.gone) {
                EXPECT_EQ(Read(kRootKey, L"V"), RegistryRead::NoKey);
            } else {
                ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
                EXPECT_EQ(buffer[0], 2);
            }
            // And nothing else is seen while nothing changes.
            EXPECT_EQ(Read(kRootKey, L"V"), change.gone ? RegistryRead::NoKey : RegistryRead::Ok);
        }
    }
}

// The path is taken from the environment once: a later setenv, which could
// race a read on another thread, changes nothing until it is read again.
TEST_F(RegFileTest, TheEnvironmentIsReadOnce) {
    const ScratchPath scratch(false, false);
    WriteFile(scratch.Path(), RegText(1));
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    const std::string other = scratch.Base() + "/other.reg";
    WriteFile(other, RegText(2));
    setenv("KRO_REGISTRY_FILE", other.c_str(), 1);
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 1);
    kro::os::ReadEnvironmentAgain();
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 2);
}

// A mount over a directory on the path, or over the file, is no inotify
// event; it must be seen while the watch is armed. Run in a child of its
// own mount namespace, so that nothing of it reaches the machine.
TEST_F(RegFileTest, AMountOnThePathIsSeenByTheNextRead) {
    const ScratchPath scratch(false, false);
    WriteFile(scratch.Path(), RegText(1));
    const std::string elsewhere = scratch.Base() + "/elsewhere";
    fs::create_directory(elsewhere);
    WriteFile(elsewhere + "/registry.reg", RegText(2));
    const std::string lone = scratch.Base() + "/lone.reg";
    WriteFile(lone, RegText(3));
    constexpr int kNoNamespace = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kNoNamespace);
        uint8_t value[4] = {};
        uint32_t n = sizeof(value);
        auto read = [&] {
            n = sizeof(value);
            return kro::os::ReadRegistryValue(kRootKey, L"V", value, &n) == RegistryRead::Ok ? value[0] : 0;
        };
        if (read() != 1 || read() != 1) _exit(1);  // the second read relies on the watch
        if (mount(elsewhere.c_str(), scratch.Dir().c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(kNoNamespace);
        if (read() != 2) _exit(2);
        if (read() != 2) _exit(3);
        if (mount(lone.c_str(), scratch.Path().c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(kNoNamespace);
        if (read() != 3) _exit(4);
        if (umount(scratch.Path().c_str()) != 0 || read() != 2) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace of our own can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed in the child";
}

// A forked child reads the registry after its parent changed the file: the
// child must see the change, and must not take it from the parent either.
TEST_F(RegFileTest, AForkedChildLeavesItsParentsNoticeOfChanges) {
    const ScratchPath scratch(false, false);
    WriteFile(scratch.Path(), RegText(1));
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        uint8_t value[4] = {};
        uint32_t n = sizeof(value);
        const bool ok = kro::os::ReadRegistryValue(kRootKey, L"V", value, &n) == RegistryRead::Ok;
        if (write(done[1], "x", 1) != 1) _exit(3);
        _exit(ok && value[0] == 2 ? 0 : 1);
    }
    Overwrite(scratch.Path(), RegText(2));
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not read 2";
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 2);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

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
        int exhaustedBy = 0;
        RegistryRead whileExhausted;
        {
            // Only plain calls in here: the sanitizers' own checks need descriptors too.
            DescriptorsExhausted exhausted;
            exhaustedBy = exhausted.Errno();
            uint8_t value[4];
            uint32_t n = sizeof(value);
            whileExhausted = kro::os::ReadRegistryValue(kRootKey, L"V", value, &n);
        }
        ASSERT_EQ(exhaustedBy, EMFILE);
        EXPECT_EQ(whileExhausted, RegistryRead::NoKey);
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

// The descriptors the library keeps (the watch's) pass to no program run by
// exec and, with the standard streams closed, take none of their numbers.
// In children, each of which makes its own watch at its first read.
TEST_F(RegFileTest, KeptDescriptorsAreAboveTheStandardStreamsAndCloseOnExec) {
    const ScratchPath scratch(false, false);
    WriteFile(scratch.Path(), RegText(1));
    for (const bool streamsClosed : {false, true}) {
        SCOPED_TRACE(streamsClosed ? "standard streams closed" : "standard streams open");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (streamsClosed)
                for (int fd = 0; fd < 3; ++fd) close(fd);
            uint8_t value[4] = {};
            uint32_t n = sizeof(value);
            if (kro::os::ReadRegistryValue(kRootKey, L"V", value, &n) != RegistryRead::Ok) _exit(10);
            if (streamsClosed) {
                for (int fd = 0; fd < 3; ++fd)
                    if (fcntl(fd, F_GETFD) != -1) _exit(11);  // a standard stream's number taken
                // Filled again, so that the listing below takes none of them.
                for (int fd = 0; fd < 3; ++fd) open("/dev/null", O_RDWR);
            }
            int kept = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::atoi(entry.path().filename().c_str());
                std::error_code ec;
                const std::string target = fs::read_symlink(entry.path(), ec).string();
                if (target.find("inotify") == std::string::npos &&
                    target.find("eventpoll") == std::string::npos)
                    continue;
                if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(12);
                ++kept;
            }
            _exit(kept == 2 ? 0 : 13);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 11: a descriptor below 3, 12: one without close-on-exec, 13: not the watch's two.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Readers on several threads while the file is replaced again and again:
// each read gives one whole version of the file, and the last version is
// what is read once the writer is done.
TEST_F(RegFileTest, ReadsDuringReplacementsSeeWholeVersions) {
    const ScratchPath scratch(false, false);
    WriteFile(scratch.Path(), RegText(1));
    constexpr int kVersions = 200;
    std::vector<kro_test::BoundedThread> readers;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&bad, t] {
            for (int i = 0; i < 500; ++i) {
                uint8_t value[4] = {};
                uint32_t n = sizeof(value);
                const RegistryRead r = kro::os::ReadRegistryValue(kRootKey, L"V", value, &n);
                if (r != RegistryRead::Ok || n != 4 || value[0] < 1 || value[0] > kVersions) ++bad[t];
            }
        });
    }
    for (int v = 2; v <= kVersions; ++v) {
        WriteFile(scratch.Path() + ".new", RegText(static_cast<uint32_t>(v)));
        ASSERT_EQ(rename((scratch.Path() + ".new").c_str(), scratch.Path().c_str()), 0);
    }
    kro_test::JoinAll(readers, "the readers");
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    ASSERT_EQ(Read(kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], kVersions);
}

}  // namespace
