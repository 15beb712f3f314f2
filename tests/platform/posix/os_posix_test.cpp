// The POSIX half of the OS layer where the host's process can hurt it or be
// hurt by it: descriptor limits, closed standard streams, RLIMIT_FSIZE,
// FIFOs, threads, and what the memory behind sections and pages looks like.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "child_process.h"
#include "directory_entries.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "platform/os.h"
#include "platform/posix/environment.h"
#include "platform/posix/section_lookup.h"

namespace {

using namespace kro::os;

int OpenDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory's own
}

// The descriptors open now, but for the listing's own.
std::vector<int> OpenDescriptorNumbers() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) fds.push_back(std::atoi(e->d_name));
    closedir(dir);
    return fds;
}

std::string TempPath(const char* what) {
    return std::string("/tmp/kro-os-") + what + "-" + std::to_string(getpid());
}

void SetLimit(int resource, rlim_t value) {
    rlimit limit{value, value};
    if (resource == RLIMIT_FSIZE) limit.rlim_max = RLIM_INFINITY;  // may be raised again
    setrlimit(resource, &limit);
}

// ---- sections ---------------------------------------------------------------

// Far more sections than descriptors: each one a range of a shared pool.
TEST(PosixSections, OutnumberTheDescriptorLimit) {
    const auto scenario = [&] {
        SetLimit(RLIMIT_NOFILE, 64);
        const uint64_t size = 256000;
        std::vector<KroHandle> sections;
        std::vector<uint8_t*> views;
        for (int i = 0; i < 2000; ++i) {
            KroHandle h = CreateSection(L"kro-test-many", size, false).value;
            KRO_CHILD_CHECK(h != nullptr, 1);
            auto* v = static_cast<uint8_t*>(MapView(h, size).value.pAddress);
            KRO_CHILD_CHECK(v != nullptr, 2);
            v[0] = static_cast<uint8_t>(i);
            v[size - 1] = static_cast<uint8_t>(i >> 8);
            sections.push_back(h);
            views.push_back(v);
        }
        KRO_CHILD_CHECK(OpenDescriptors() < 64, 3);
        for (int i = 0; i < 2000; ++i) {
            KRO_CHILD_CHECK(views[i][0] == static_cast<uint8_t>(i), 4);
            KRO_CHILD_CHECK(views[i][size - 1] == static_cast<uint8_t>(i >> 8), 4);
            KRO_CHILD_CHECK(UnmapView({views[i], size}) && CloseSection(sections[i]), 5);
        }
        KRO_CHILD_CHECK(pool::OpenPools() <= 1, 6);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Two sections made one after the other never share a byte, not even in
// the last page of the first one, which a view exposes whole.
TEST(PosixSections, NeighboursShareNoPage) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (uint64_t size : std::vector<uint64_t>{1, page - 1, page, page + 1, 256000, (2ull << 20) + 1}) {
        KroHandle a = CreateSection(L"kro-test-a", size, false).value;
        KroHandle b = CreateSection(L"kro-test-b", size, false).value;
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const uint64_t whole = (size + page - 1) / page * page;
        auto* va = static_cast<uint8_t*>(MapView(a, size).value.pAddress);
        auto* vb = static_cast<uint8_t*>(MapView(b, size).value.pAddress);
        ASSERT_NE(va, nullptr);
        ASSERT_NE(vb, nullptr);
        std::memset(va, 0xAA, whole);
        uint64_t touched = 0;
        for (uint64_t i = 0; i < whole; ++i) touched += vb[i] != 0;
        EXPECT_EQ(touched, 0u) << "size " << size;
        EXPECT_TRUE(UnmapView({va, size}) && UnmapView({vb, size}));
        EXPECT_TRUE(CloseSection(a) && CloseSection(b));
    }
}

// A section's bytes live while it is unmapped and are gone from the memfd
// once it is closed: its range is a hole again.
TEST(PosixSections, ClosingFreesTheRange) {
    const uint64_t size = 1u << 20;
    KroHandle h = CreateSection(L"kro-test-freed", size, false).value;
    ASSERT_NE(h, nullptr);
    auto* v = static_cast<uint8_t*>(MapView(h, size).value.pAddress);
    ASSERT_NE(v, nullptr);
    std::memset(v, 0x77, size);
    ASSERT_TRUE(UnmapView({v, size}));
    pool::SectionInfo info{};
    ASSERT_TRUE(pool::FindSection("kro-test-freed", &info));
    EXPECT_EQ(lseek(info.fd, static_cast<off_t>(info.nOffset), SEEK_DATA), static_cast<off_t>(info.nOffset));
    const int fd = dup(info.fd);  // the pool may close with its last section
    ASSERT_TRUE(CloseSection(h));
    const off_t data = lseek(fd, static_cast<off_t>(info.nOffset), SEEK_DATA);
    EXPECT_TRUE(data < 0 || static_cast<uint64_t>(data) >= info.nOffset + info.nSpan) << data;
    close(fd);
}

// Threads creating and closing sections at once each get ranges of their own.
TEST(PosixSections, ThreadsGetRangesOfTheirOwn) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    std::atomic<int> mixed{0};
    std::vector<kro_test::BoundedThread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &mixed] {
            for (int i = 0; i < 200; ++i) {
                const uint64_t size = 4096u * static_cast<uint64_t>(1 + (i + t) % 5);
                KroHandle h = CreateSection(L"kro-test-threads", size, false).value;
                auto* v = h != nullptr ? static_cast<uint8_t*>(MapView(h, size).value.pAddress) : nullptr;
                if (v == nullptr) {
                    ++mixed;
                    continue;
                }
                std::memset(v, t + 1, size);
                std::this_thread::yield();
                for (uint64_t k = 0; k < size; k += 512) mixed += v[k] != t + 1;
                mixed += !UnmapView({v, size});
                mixed += !CloseSection(h);
            }
        });
    }
    kro_test::JoinAll(threads, "the threads");
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// ---- descriptors and standard error ----------------------------------------

// With standard error closed, no section takes descriptor 2 and no debug
// line lands in pixels; a descriptor 2 the host opens later is not ours.
TEST(PosixStdio, ClosedStandardErrorIsLeftAlone) {
    kro_test::UseFreshProcessForDeathTests();
    const auto scenario = [&] {
        unsetenv("KRO_DEBUG_OUTPUT");
        close(2);
        const uint64_t size = 65536;
        KroHandle h = CreateSection(L"kro-test-stdio", size, false).value;
        KRO_CHILD_CHECK(h != nullptr, 1);
        KRO_CHILD_CHECK(fcntl(2, F_GETFD) < 0, 2);
        auto* v = static_cast<uint8_t*>(MapView(h, size).value.pAddress);
        KRO_CHILD_CHECK(v != nullptr, 3);
        std::memset(v, 0x5A, size);
        for (int i = 0; i < 20; ++i) DebugOutputA("a debug line that must go nowhere\n");
        for (uint64_t i = 0; i < size; ++i) KRO_CHILD_CHECK(v[i] == 0x5A, 4);
        const std::string path = TempPath("late-stderr");
        const int late = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        KRO_CHILD_CHECK(late == 2, 5);
        DebugOutputA("not for the host's file\n");
        struct stat st {};
        fstat(late, &st);
        unlink(path.c_str());
        KRO_CHILD_CHECK(st.st_size == 0, 6);
        KroHandle file = CreateFileForWrite(TempPath("dump").c_str()).value;
        KRO_CHILD_CHECK(file != nullptr, 7);
        DiscardFile(file);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Standard error that nobody reads (a pipe or socket whose reader never
// reads, also with /proc hidden) never holds the host up: lines that would
// block are dropped, those that fit arrive, and the host's descriptor keeps
// its file status flags (blocking), which it shares with the library.
TEST(PosixStdio, StandardErrorNobodyReadsNeverBlocks) {
    kro_test::UseFreshProcessForDeathTests();
    enum class Kind { Pipe, Socket, PipeWithoutProc };
    for (const Kind kind : {Kind::Pipe, Kind::Socket, Kind::PipeWithoutProc}) {
        SCOPED_TRACE(static_cast<int>(kind));
        if (kind == Kind::PipeWithoutProc && geteuid() != 0) {
            std::printf("skipped: hiding /proc needs a mount namespace of our own (root)\n");
            continue;
        }
        const auto scenario = [&] {
            alarm(20);  // a blocked write ends the child with SIGALRM
            if (kind == Kind::PipeWithoutProc) {
                KRO_CHILD_CHECK(unshare(CLONE_NEWNS) == 0, 10);
                KRO_CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 11);
                KRO_CHILD_CHECK(mount("none", "/proc", "tmpfs", 0, nullptr) == 0, 12);
            }
            unsetenv("KRO_DEBUG_OUTPUT");
            ReadEnvironmentAgain();
            int ends[2];
            if (kind == Kind::Socket) {
                KRO_CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, 1);
            } else {
                KRO_CHILD_CHECK(pipe(ends) == 0, 1);
            }
            KRO_CHILD_CHECK(dup2(ends[1], 2) == 2, 2);
            const int flags = fcntl(2, F_GETFL);
            kro_test::Registry registry;
            registry.EnableMessages();
            IBufferAllocator* allocator = CreateKroBufferAllocator();
            KRO_CHILD_CHECK(allocator != nullptr, 3);
            for (int i = 0; i < 3000; ++i) {
                IImageBuffer* buffer = nullptr;
                KRO_CHILD_CHECK(allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous) == KRO_S_OK, 4);
                buffer->Release();
            }
            DeleteKroBufferAllocator(allocator);
            KRO_CHILD_CHECK(fcntl(2, F_GETFL) == flags, 5);
            KRO_CHILD_CHECK(fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0, 6);
            char text[64] = {};
            KRO_CHILD_CHECK(read(ends[0], text, sizeof(text) - 1) > 0 && text[0] == '[', 7);
            _exit(0);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    }
}

// A host that points descriptor 2 at another file after the first debug
// line: later lines go where descriptor 2 is now, none to the old file.
TEST(PosixStdio, DebugLinesFollowDescriptorTwoToAnotherFile) {
    kro_test::UseFreshProcessForDeathTests();
    const std::string first = TempPath("stderr-first"), second = TempPath("stderr-second");
    const auto scenario = [&] {
        unsetenv("KRO_DEBUG_OUTPUT");
        ReadEnvironmentAgain();
        auto pointTwoAt = [](const std::string& path) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            return fd >= 0 && dup2(fd, 2) == 2 && close(fd) == 0;
        };
        auto text = [](const std::string& path) {
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        KRO_CHILD_CHECK(pointTwoAt(first), 1);
        DebugOutputA("the first line\n");
        KRO_CHILD_CHECK(pointTwoAt(second), 2);
        DebugOutputA("the second line\n");
        KRO_CHILD_CHECK(text(first) == "the first line\n", 3);
        KRO_CHILD_CHECK(text(second) == "the second line\n", 4);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    unlink(first.c_str());
    unlink(second.c_str());
}

// Every descriptor the library holds is close-on-exec and above 2.
TEST(PosixStdio, LibraryDescriptorsAreCloseOnExecAboveTwo) {
    const auto scenario = [&] {
        close(0);
        close(1);
        close(2);
        KroHandle h = CreateSection(L"kro-test-cloexec", 4096, false).value;
        KRO_CHILD_CHECK(h != nullptr, 1);
        pool::SectionInfo info{};
        KRO_CHILD_CHECK(pool::FindSection("kro-test-cloexec", &info), 2);
        KRO_CHILD_CHECK(info.fd > 2 && (fcntl(info.fd, F_GETFD) & FD_CLOEXEC) != 0, 3);
        const std::string path = TempPath("cloexec");
        const std::vector<int> before = OpenDescriptorNumbers();
        KroHandle file = CreateFileForWrite(path.c_str()).value;
        KRO_CHILD_CHECK(file != nullptr, 4);
        // The dump's descriptors: those it opened (its file, which may have
        // no name yet, and the directory it will be named in).
        int dumps = 0;
        for (const int fd : OpenDescriptorNumbers()) {
            if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
            KRO_CHILD_CHECK(fd > 2 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, 5);
            ++dumps;
        }
        KRO_CHILD_CHECK(dumps > 0, 6);
        DiscardFile(file);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- RLIMIT_FSIZE -------------------------------------------------------------

// Beyond the limit a section or a write fails with its result; the process
// is never sent SIGXFSZ (its default would end it). Pools roll over below
// the limit.
TEST(PosixFileSizeLimit, RefusedNotKilled) {
    const auto scenario = [&] {
        SetLimit(RLIMIT_FSIZE, 1u << 20);
        const auto tooBig = CreateSection(L"kro-test-too-big", 2u << 20, true);
        KRO_CHILD_CHECK(tooBig.value == nullptr, 1);
        KRO_CHILD_CHECK(tooBig.status.nError == EFBIG, 2);
        std::vector<KroHandle> sections;
        for (int i = 0; i < 10; ++i) {  // more than one pool's worth
            KroHandle h = CreateSection(L"kro-test-fits", 256000, false).value;
            KRO_CHILD_CHECK(h != nullptr, 3);
            auto* v = static_cast<uint8_t*>(MapView(h, 256000).value.pAddress);
            KRO_CHILD_CHECK(v != nullptr, 4);
            std::vector<uint8_t> bytes(256000, static_cast<uint8_t>(i + 1));
            CopyIntoSection(h, 0, v, bytes.data(), bytes.size());
            KRO_CHILD_CHECK(v[255999] == i + 1, 5);
            KRO_CHILD_CHECK(UnmapView({v, 256000}), 13);
            sections.push_back(h);
        }
        for (KroHandle h : sections) KRO_CHILD_CHECK(CloseSection(h), 14);
        KRO_CHILD_CHECK(!FileSizeAllowed(2u << 20) && FileSizeAllowed(1u << 20), 6);
        const std::string path = TempPath("fsize");
        KroHandle file = CreateFileForWrite(path.c_str()).value;
        KRO_CHILD_CHECK(file != nullptr, 7);
        std::vector<uint8_t> big(2u << 20, 1);
        KRO_CHILD_CHECK(!WriteFile(file, big.data(), static_cast<uint32_t>(big.size())), 8);
        DiscardFile(file);
        // The debug file is appended to past the limit: lines drop, nothing dies.
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(PosixFileSizeLimit, DebugLinesPastItAreDropped) {
    kro_test::UseFreshProcessForDeathTests();
    const auto scenario = [&] {
        const std::string path = TempPath("debug-fsize");
        setenv("KRO_DEBUG_OUTPUT", path.c_str(), 1);
        SetLimit(RLIMIT_FSIZE, 64);
        for (int i = 0; i < 10; ++i) DebugOutputA("a line of some thirty bytes\n");
        struct stat st {};
        stat(path.c_str(), &st);
        unlink(path.c_str());
        KRO_CHILD_CHECK(st.st_size <= 64, 1);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- FIFOs ----------------------------------------------------------------------

// KRO_DEBUG_OUTPUT naming a FIFO: no reader, no wait; a reader gets the lines
// written while it listens; a reader that left costs no SIGPIPE.
TEST(PosixFifo, DebugOutputNeverBlocksNorDies) {
    kro_test::UseFreshProcessForDeathTests();
    const auto scenario = [&] {
        alarm(20);  // a hang ends the child with SIGALRM
        const std::string path = TempPath("debug-fifo");
        unlink(path.c_str());
        KRO_CHILD_CHECK(mkfifo(path.c_str(), 0600) == 0, 1);
        setenv("KRO_DEBUG_OUTPUT", path.c_str(), 1);
        DebugOutputA("nobody listens\n");
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        KRO_CHILD_CHECK(reader >= 0, 2);
        DebugOutputA("heard\n");
        char text[64] = {};
        KRO_CHILD_CHECK(read(reader, text, sizeof(text) - 1) == 6 && std::strcmp(text, "heard\n") == 0, 3);
        for (int i = 0; i < 20000; ++i) DebugOutputA("filling the pipe past its capacity\n");
        close(reader);
        DebugOutputA("the reader left\n");
        unlink(path.c_str());
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Dumps go to regular files only, and opening never waits.
TEST(PosixFifo, DumpFilesAreRegularFilesOnly) {
    alarm(20);
    const std::string fifo = TempPath("dump-fifo");
    const std::string dir = TempPath("dump-dir");
    const std::string plain = TempPath("dump-plain");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(dir.c_str(), 0700);
    std::ofstream(plain) << "old contents";
    EXPECT_EQ(CreateFileForWrite(fifo.c_str()).value, nullptr) << "a FIFO without a reader";
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(CreateFileForWrite(fifo.c_str()).value, nullptr) << "a FIFO with a reader";
    close(reader);
    EXPECT_EQ(CreateFileForWrite("/dev/null").value, nullptr);
    EXPECT_EQ(CreateFileForWrite(dir.c_str()).value, nullptr);
    KroHandle file = CreateFileForWrite(plain.c_str()).value;
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(WriteFile(file, "new", 3));
    EXPECT_TRUE(CommitFile(file));
    std::ifstream in(plain);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    unlink(plain.c_str());
    alarm(0);
}

// ---- dump files replaced whole ----------------------------------------------------

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using kro_test::Entries;

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Through links (relative, absolute, chained, dangling) the file they end at
// is replaced, never a link; nothing is left beside it.
TEST(PosixDumpFiles, TheFileALinkEndsAtIsReplacedWhole) {
    const std::string dir = TempPath("dump-links");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string target = dir + "/target", link = dir + "/link", chain = dir + "/chain";
    std::ofstream(target) << "old contents";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);

    KroHandle file = CreateFileForWrite(chain.c_str()).value;
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(WriteFile(file, "new", 3));
    EXPECT_EQ(ReadAll(target), "old contents") << "replaced only once committed";
    EXPECT_TRUE(CommitFile(file));
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_TRUE(IsLink(link) && IsLink(chain));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replacement keeps the target's permissions";

    file = CreateFileForWrite(link.c_str()).value;
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(WriteFile(file, "partial", 7));
    DiscardFile(file);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(Entries(dir).size(), 3u) << "a discarded file leaves nothing";

    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(symlink("fresh", dangling.c_str()), 0);
    file = CreateFileForWrite(dangling.c_str()).value;
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(CommitFile(file));
    EXPECT_TRUE(IsLink(dangling));
    ASSERT_EQ(lstat((dir + "/fresh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    const std::string loop = dir + "/loop";
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    EXPECT_EQ(CreateFileForWrite(loop.c_str()).value, nullptr);
    const std::string fifo = dir + "/fifo", toFifo = dir + "/to-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", toFifo.c_str()), 0);
    EXPECT_EQ(CreateFileForWrite(toFifo.c_str()).value, nullptr) << "a link to a FIFO";
    EXPECT_EQ(Entries(dir).size(), 8u);

    for (const std::string& name : Entries(dir)) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// A dump that runs out of room on its file system, through a link, leaves
// the host's earlier file as it was and nothing beside it. The file system
// is a 1 MiB tmpfs in a mount namespace of the child's own.
TEST(PosixDumpFiles, DumpOntoAFullFileSystemLeavesTheTarget) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            std::_Exit(77);
        char dir[] = "/tmp/kro-full-XXXXXX";
        KRO_CHILD_CHECK(mkdtemp(dir) != nullptr, 1);
        if (mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) {
            rmdir(dir);
            std::_Exit(77);
        }
        const std::string target = std::string(dir) + "/earlier.bmp", link = std::string(dir) + "/dump.bmp";
        const std::string earlier(600 << 10, 'E');
        std::ofstream(target, std::ios::binary) << earlier;
        KRO_CHILD_CHECK(ReadAll(target) == earlier, 2);
        KRO_CHILD_CHECK(symlink("earlier.bmp", link.c_str()) == 0, 3);

        kro::ImageBuffer* buffer = new kro::ImageBuffer();
        KRO_CHILD_CHECK(buffer->Allocate(1024, 1024, 1, Contiguous), 4);
        KRO_CHILD_CHECK(!buffer->DumpToFile(link.c_str()), 5);
        KRO_CHILD_CHECK(ReadAll(target) == earlier, 6);
        KRO_CHILD_CHECK(IsLink(link), 7);
        KRO_CHILD_CHECK(Entries(dir).size() == 2, 8);
        // The same dump that fits replaces the file the link ends at.
        KRO_CHILD_CHECK(buffer->Allocate(256, 256, 1, Contiguous), 9);
        KRO_CHILD_CHECK(buffer->DumpToFile(link.c_str()), 10);
        KRO_CHILD_CHECK(ReadAll(target).size() == 1078 + 256 * 256, 11);
        KRO_CHILD_CHECK(IsLink(link) && Entries(dir).size() == 2, 12);
        buffer->Release();
        umount(dir);
        rmdir(dir);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace or tmpfs can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child check failed (see its line above)";
}

// ---- huge pages -------------------------------------------------------------------

std::string HugePageMode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* mode : {"always", "madvise", "never"})
        if (text.find(std::string("[") + mode + "]") != std::string::npos) return mode;
    return "never";
}

// The VmFlags line of the mapping that starts at p, from /proc/self/smaps.
std::string VmFlagsAt(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    char start[32];
    std::snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(p));
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.compare(0, std::strlen(start), start) == 0)
            inside = true;
        else if (inside && line.compare(0, 8, "VmFlags:") == 0)
            return line;
    }
    return "";
}

// Whether any mapping overlaps [p, p + n).
bool AnythingMapped(const void* p, uint64_t n) {
    const auto lo = reinterpret_cast<uintptr_t>(p);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const uintptr_t a = std::stoul(line, nullptr, 16);
        const uintptr_t b = std::stoul(line.substr(line.find('-') + 1), nullptr, 16);
        if (a < lo + n && b > lo) return true;
    }
    return false;
}

TEST(PosixPages, LargeReservationsAskForHugePages) {
    const std::string mode = HugePageMode();
    if (mode == "never") GTEST_SKIP() << "transparent huge pages are off on this system";
    const uint64_t size = 4000ull * 3000 * 4;
    void* p = ReservePages(size).value.pAddress;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u) << "not on a huge-page boundary";
    if (mode == "madvise") {
        EXPECT_NE(VmFlagsAt(p).find(" hg"), std::string::npos) << VmFlagsAt(p);
    }
    static_cast<uint8_t*>(p)[size - 1] = 1;
    ReleasePages({p, size});
    EXPECT_FALSE(AnythingMapped(p, (size + (2u << 20) - 1) / (2u << 20) * (2u << 20)));
    // Small ones stay as they were.
    void* small = ReservePages(256000).value.pAddress;
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(VmFlagsAt(small).find(" hg"), std::string::npos);
    ReleasePages({small, 256000});
    EXPECT_FALSE(AnythingMapped(small, 256000));
}

}  // namespace
