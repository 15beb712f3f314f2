// Dump files as other users of the machine meet them: links another user
// owns, the new file while it is being written, a host that may not write
// the file it names, a host killed part-way.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "child_process.h"
#include "directory_entries.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "platform/os.h"

namespace {

using namespace kro::os;

constexpr uid_t kOtherUser = 65534;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

using kro_test::Entries;

// A directory of the test's own, emptied and removed at the end.
class Directory {
public:
    explicit Directory(mode_t mode) {
        char path[] = "/tmp/kro-dumps-XXXXXX";
        if (mkdtemp(path) != nullptr) m_path = path;
        chmod(m_path.c_str(), mode);
    }
    ~Directory() {
        for (const std::string& name : Entries(m_path)) unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    std::string operator/(const char* name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A protection of fs (protected_symlinks, protected_regular) switched on
// for the test's time and restored.
class Protection {
public:
    explicit Protection(const char* name) : m_path(std::string("/proc/sys/fs/") + name) {
        m_before = Read();
        if (m_before != "1") Write("1");
    }
    ~Protection() {
        if (!m_before.empty() && m_before != "1") Write(m_before);
    }
    bool On() const { return Read() == "1"; }

private:
    std::string Read() const {
        std::ifstream in(m_path);
        std::string value;
        in >> value;
        return value;
    }
    void Write(const std::string& value) const { std::ofstream(m_path) << value; }
    std::string m_path;
    std::string m_before;
};

bool Dump(const std::string& path) {
    kro::ImageBuffer* buffer = new kro::ImageBuffer();
    const bool made = buffer->Allocate(2, 1, 1, Contiguous);
    const bool dumped = made && buffer->DumpToFile(path.c_str());
    buffer->Release();
    return dumped;
}

// A host running as root dumps into a sticky, world-writable directory
// through a link, or onto another user's file there: only what a plain open
// of the path for writing would reach is replaced, and what the kernel
// refuses that open changes nothing.
TEST(DumpFileLinks, OnlyWhatTheKernelWouldOpenIsReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's link and the protection switches";
    Protection links("protected_symlinks"), files("protected_regular");
    if (!links.On() || !files.On())
        GTEST_SKIP() << "fs.protected_symlinks or fs.protected_regular cannot be set here";
    struct Case {
        const char* what;
        uid_t owner;         // of the link, or of the file where there is none
        const char* linkTo;  // null: the path names the file itself
        bool refused;
    };
    const Case cases[] = {
        {"another user's link to a root-only file", kOtherUser, "secret", true},
        {"another user's link to nothing yet", kOtherUser, "fresh", true},
        {"the host's own link to the same file", 0, "secret", false},
        {"another user's file, by its name", kOtherUser, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Directory dir(01777);
        ASSERT_FALSE(dir.Path().empty());
        const std::string secret = dir / "secret", path = dir / "path";
        WriteAll(secret, "root only", 0600);
        if (c.linkTo != nullptr) {
            ASSERT_EQ(symlink(c.linkTo, path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0);
        } else {
            WriteAll(path, "theirs", 0644);
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        }
        const std::string reached = c.linkTo != nullptr ? secret : path;
        const std::string before = ReadAll(reached);
        const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool kernelRefuses = opened < 0 && errno == EACCES;
        if (opened >= 0) close(opened);
        ASSERT_EQ(kernelRefuses, c.refused) << "the kernel's own view of the path";
        const std::vector<std::string> names = Entries(dir.Path());

        EXPECT_EQ(Dump(path), !c.refused);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.linkTo != nullptr) << "a link itself is never replaced";
        if (c.refused) {
            EXPECT_TRUE(ReadAll(reached) == before) << "a file the kernel would not open was replaced";
            EXPECT_EQ(Entries(dir.Path()), names) << "a refused dump creates nothing";
        } else {
            EXPECT_EQ(ReadAll(reached).size(), 1082u);
        }
    }
}

// A file the host may not write is not replaced, though its directory is
// the host's: the dump answers as an open for writing would.
TEST(DumpFileLinks, AFileTheHostMayNotWriteStays) {
    struct Case {
        mode_t mode;
        bool replaced;
    };
    for (const Case c : {Case{0444, false}, Case{0644, true}}) {
        SCOPED_TRACE(c.mode);
        Directory dir(0755);
        ASSERT_FALSE(dir.Path().empty());
        const std::string target = dir / "target";
        WriteAll(target, "kept", c.mode);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Root may write anything: as root the host is another user here.
            if (geteuid() == 0) {
                KRO_CHILD_CHECK(chown(dir.Path().c_str(), kOtherUser, kOtherUser) == 0, 1);
                KRO_CHILD_CHECK(chown(target.c_str(), kOtherUser, kOtherUser) == 0, 2);
                KRO_CHILD_CHECK(setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0, 3);
            }
            KRO_CHILD_CHECK(Dump(target) == c.replaced, 4);
            KRO_CHILD_CHECK((ReadAll(target) == "kept") != c.replaced, 5);
            KRO_CHILD_CHECK(Entries(dir.Path()).size() == 1, 6);
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child check failed (see its line above)";
    }
}

// Every regular file opened in a directory, seen at the moment of its
// opening, before the opener goes on: a permission event of fanotify holds
// the opener until it is answered.
class OpenWatch {
public:
    struct Sighting {
        dev_t dev;
        ino_t ino;
        mode_t mode;
        nlink_t links;
    };

    explicit OpenWatch(const std::string& dir) {
        m_fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fan < 0) return;
        if (fanotify_mark(m_fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) !=
            0) {
            close(m_fan);
            m_fan = -1;
            return;
        }
        m_thread = std::thread([this] { Answer(); });
    }
    ~OpenWatch() { Stop(); }
    bool Watching() const { return m_fan >= 0; }

    std::vector<Sighting> Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fan >= 0) close(m_fan);  // any event left unanswered is allowed
        m_fan = -1;
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    void Answer() {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!m_stop) {
            pollfd p{m_fan, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = read(m_fan, buffer, sizeof(buffer));
            if (n <= 0) continue;
            ssize_t left = n;
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(m, left);
                 m = FAN_EVENT_NEXT(m, left)) {
                struct stat st {};
                if (m->fd >= 0 && fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_seen.push_back(Sighting{st.st_dev, st.st_ino, st.st_mode & 07777, st.st_nlink});
                }
                fanotify_response allow{m->fd, FAN_ALLOW};
                (void)!write(m_fan, &allow, sizeof(allow));
                if (m->fd >= 0) close(m->fd);
            }
        }
    }

    int m_fan = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Sighting> m_seen;
};

// The new file, from its creation to the moment it takes the target's name,
// is open to no one but the host: either it has no name, or it grants no
// access to group or others. It has its final mode once named: the target's
// for a file replaced, 0666 less the umask for a new one.
TEST(DumpFileTemporary, NeverOpenToOthersWhileWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "watching another process's opens (fanotify) needs root";
    struct Case {
        const char* what;
        bool targetExists;
        bool unnamedRefused;  // as on a file system without O_TMPFILE
    };
    const Case cases[] = {
        {"a 0600 file replaced", true, false},
        {"a new file", false, false},
        {"a 0600 file replaced, the new file named", true, true},
        {"a new file, the new file named", false, true},
    };
    const mode_t umaskBefore = umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Directory dir(0755);
        ASSERT_FALSE(dir.Path().empty());
        const std::string target = dir / "dump.bmp";
        struct stat old {};
        if (c.targetExists) {
            WriteAll(target, "old pixels", 0600);
            ASSERT_EQ(stat(target.c_str(), &old), 0);
        }
        kro::fault::FailAlways(kro::fault::Op::UnnamedFile, c.unnamedRefused);
        OpenWatch watch(dir.Path());
        if (!watch.Watching()) {
            kro::fault::FailAlways(kro::fault::Op::UnnamedFile, false);
            umask(umaskBefore);
            GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
        }
        KroHandle file = CreateFileForWrite(target.c_str()).value;
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(WriteFile(file, "new pixels", 10));
        const size_t beside = Entries(dir.Path()).size() - (c.targetExists ? 1 : 0);
        EXPECT_EQ(beside, c.unnamedRefused ? 1u : 0u) << "names beside the target while it is written";
        EXPECT_TRUE(CommitFile(file));
        const std::vector<OpenWatch::Sighting> seen = watch.Stop();
        kro::fault::FailAlways(kro::fault::Op::UnnamedFile, false);

        int newFiles = 0;
        for (const OpenWatch::Sighting& s : seen) {
            if (c.targetExists && s.dev == old.st_dev && s.ino == old.st_ino) continue;
            ++newFiles;
            EXPECT_TRUE(s.links == 0 || (s.mode & 077) == 0)
                << "opened with mode " << std::oct << s.mode << " and " << std::dec << s.links << " name(s)";
        }
        EXPECT_GE(newFiles, 1) << "the new file's creation was not seen";
        struct stat now {};
        ASSERT_EQ(stat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, c.targetExists ? 0600u : 0640u);
        EXPECT_EQ(ReadAll(target), "new pixels");
        EXPECT_EQ(Entries(dir.Path()).size(), 1u);
    }
    umask(umaskBefore);
}

// A host killed part-way through a dump leaves nothing beside the target
// where the file system can hold a file without a name.
TEST(DumpFileTemporary, AHostKilledPartWayLeavesNothing) {
    Directory dir(0755);
    ASSERT_FALSE(dir.Path().empty());
    const int probe = open(dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) GTEST_SKIP() << "the temporary directory's file system has no unnamed files";
    close(probe);
    const std::string target = dir / "dump.bmp";
    WriteAll(target, "old pixels", 0644);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KroHandle file = CreateFileForWrite(target.c_str()).value;
        KRO_CHILD_CHECK(file != nullptr, 1);
        KRO_CHILD_CHECK(WriteFile(file, "half of the new", 15), 2);
        kill(getpid(), SIGKILL);
        std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child check failed (see its line above)";
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"dump.bmp"});
    EXPECT_EQ(ReadAll(target), "old pixels");
}

}  // namespace
