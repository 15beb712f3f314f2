// Forks while other threads of the parent are inside every subsystem that
// keeps a lock: each child must find every one of them usable (no lock held
// by a thread it does not have, ids of its own, sections it can write
// without reaching its parent), and end in time.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "diagnostics/tags.h"
#include "finish_within.h"
#include "log_capture.h"
#include "platform/os.h"
#include "platform/posix/environment.h"
#include "registry_fixture.h"

namespace {

using namespace kro::os;

constexpr uint64_t kSectionBytes = 256u << 10;
constexpr uint32_t kValue = 0x5eed;

uint32_t ReadValue() {
    uint32_t value = 0;
    uint32_t n = sizeof(value);
    return ReadRegistryValue(kro_test::kRootKey, L"ForkValue", &value, &n) == RegistryRead::Ok ? value : 0;
}

// A section made, written through a view and read back, and closed.
bool SectionRoundTrip(uint8_t fill) {
    const Result<KroHandle> made = CreateSection(L"kro-fork-walk", kSectionBytes, false);
    if (!made) return false;
    bool ok = false;
    const Result<Mapping> view = MapView(made.value, kSectionBytes);
    if (view) {
        auto* bytes = static_cast<uint8_t*>(view.value.pAddress);
        std::memset(bytes, fill, kSectionBytes);
        ok = bytes[0] == fill && bytes[kSectionBytes - 1] == fill;
        ok = UnmapView(view.value) && ok;
    }
    return CloseSection(made.value) && ok;
}

std::string TagNow() {
    char tag[30] = {};
    kro::CopyTag(tag);
    return tag;
}

// What a child checks, each with the exit code that names it.
struct ChildCheck {
    const char* what;
    std::function<bool()> check;
};

const std::vector<ChildCheck>& ChildChecks() {
    static const std::vector<ChildCheck> checks = {
        {"its process id is its own", [] { return ProcessId() == static_cast<uint32_t>(getpid()); }},
        {"its thread id is its own", [] { return ThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)); }},
        {"a registry read gives the value", [] { return ReadValue() == kValue; }},
        {"a section is made, written and closed", [] { return SectionRoundTrip(0xC5); }},
        {"the tags are set and read whole",
         [] {
             kro::SetTags("ForkChild");
             return TagNow() == "[ForkChild]";
         }},
        {"a debug line is written",
         [] {
             const std::string line = "fork-walk child " + std::to_string(getpid()) + "\n";
             DebugOutputA(line.c_str());
             return true;
         }},
    };
    return checks;
}

void RunChild() {
    alarm(10);  // a lock that is never given back ends the child with SIGALRM
    const auto& checks = ChildChecks();
    for (size_t i = 0; i < checks.size(); ++i)
        if (!checks[i].check()) _exit(static_cast<int>(10 + i));
    _exit(0);
}

// The child's status, or -1 after killing a child that outlived the deadline.
int WaitWithDeadline(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

std::string Describe(int status) {
    if (status == -1) return "outlived its deadline";
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "hung (a lock held by a thread it does not have)"
                                           : "ended by signal " + std::to_string(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    const auto& checks = ChildChecks();
    if (code >= 10 && code < static_cast<int>(10 + checks.size()))
        return std::string("failed: ") + checks[static_cast<size_t>(code - 10)].what;
    return "exit " + std::to_string(code);
}

// Forks children while one thread per subsystem takes its lock as often as
// it can; the first failure, or "" when every child and thread did its work.
// With bLinesSeen each child's debug line must reach the capture.
std::string ForkWhileBusy(bool bLinesSeen, int nForkers) {
    kro_test::Registry registry;
    registry.SetDword(kro_test::kRootKey, L"ForkValue", kValue);
    if (ReadValue() != kValue) return "the registry value is not read before any fork";
    const kro_test::LogCapture log;

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0}, failures{0};
    const std::vector<std::function<bool()>> busy = {
        [] { return ReadValue() == kValue; },
        [] { return SectionRoundTrip(0x3A); },
        [] {
            DebugOutputA("fork-walk parent line\n");
            return true;
        },
        [] {
            kro::SetTags("ForkParent");
            return TagNow() == "[ForkParent]";
        },
    };
    std::vector<std::thread> threads;
    for (const auto& work : busy)
        threads.emplace_back([&, work] {
            while (!stop.load())
                if (!work()) failures.fetch_add(1);
            finished.fetch_add(1);
        });

    // The forks, on nForkers threads at once.
    constexpr int kForks = 40;
    std::mutex results;
    std::string failed;
    std::vector<pid_t> children;
    auto forkSome = [&](int nForks) {
        for (int i = 0; i < nForks; ++i) {
            {
                const std::lock_guard<std::mutex> hold(results);
                if (!failed.empty()) return;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(2));  // the threads in the middle of their work
            const pid_t child = fork();
            if (child == 0) RunChild();
            std::string outcome = child < 0 ? "fork failed" : "";
            if (child > 0) {
                const int status = WaitWithDeadline(child, std::chrono::seconds(20));
                if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    outcome = "child " + std::to_string(child) + " " + Describe(status);
            }
            const std::lock_guard<std::mutex> hold(results);
            if (child > 0) children.push_back(child);
            if (failed.empty()) failed = outcome;
        }
    };
    std::vector<std::thread> forkers;
    for (int f = 1; f < nForkers; ++f) forkers.emplace_back(forkSome, kForks / nForkers);
    forkSome(kForks / nForkers);
    for (std::thread& forker : forkers) forker.join();
    stop.store(true);
    kro_test::FinishWithin(std::chrono::seconds(20), threads, finished, "the busy threads");
    if (!failed.empty()) return failed;
    if (failures.load() != 0) return "a parent thread's work failed while its process forked";
    // The parent's sections and registry are as they were.
    if (!SectionRoundTrip(0x77)) return "the parent's section after the forks";
    if (ReadValue() != kValue) return "the parent's registry read after the forks";
    if (bLinesSeen)
        for (const pid_t child : children)
            if (log.Matching("fork-walk child " + std::to_string(child)).size() != 1)
                return "the debug line of child " + std::to_string(child);
    return "";
}

// Debug lines to the debug file.
// From one thread, and from two forking at once.
TEST(ForkWalk, ChildrenForkedWhileEverySubsystemIsBusyCanUseEachOfThem) {
    for (const int forkers : {1, 2}) {
        SCOPED_TRACE(std::to_string(forkers) + " forking thread(s)");
        EXPECT_EQ(ForkWhileBusy(true, forkers), "");
    }
}

// Debug lines to a standard error that is a device: each is polled for room
// under a lock, which a child must not find held. In a process of its own,
// since the way lines go is chosen at the first line.
TEST(ForkWalk, ChildrenForkedWhileDebugLinesArePolledCanWriteThem) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t scenario = fork();
    ASSERT_GE(scenario, 0);
    if (scenario == 0) {
        close(result[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull < 0 || dup2(devNull, 2) != 2) _exit(2);
        unsetenv("KRO_DEBUG_OUTPUT");
        ReadEnvironmentAgain();
        const std::string failed = ForkWhileBusy(false, 1);
        const bool written =
            write(result[1], failed.data(), failed.size()) == static_cast<ssize_t>(failed.size());
        _exit(written ? 0 : 3);
    }
    close(result[1]);
    const int status = WaitWithDeadline(scenario, std::chrono::seconds(120));
    std::string failed;
    char chunk[256];
    for (ssize_t n; (n = read(result[0], chunk, sizeof(chunk))) > 0;)
        failed.append(chunk, static_cast<size_t>(n));
    close(result[0]);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario " << Describe(status);
    EXPECT_EQ(failed, "");
}

// A host thread that holds a buffer when it forks is the child's only
// thread: the child holds the buffer as the parent's thread did, leaves it
// and takes it again.
TEST(ForkWalk, ABufferTheForkingThreadHeldIsTheChildsToLeave) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "file-mapped" : "process memory");
        IImageBuffer* buffer = nullptr;
        ASSERT_EQ(mapped ? allocator->CreateFileMappingImageBuffer(&buffer, 64, 64, 4, Contiguous)
                         : allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous),
                  KRO_S_OK);
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
        ASSERT_TRUE(buffer->Lock(&storage, &w, &h));  // held twice, as a host's nested calls do
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            buffer->Unlock();
            buffer->Unlock();
            // Another thread of the child's can take it now.
            bool taken = false;
            std::thread other([&] {
                void* p = nullptr;
                int32_t ow = 0, oh = 0;
                taken = buffer->Lock(&p, &ow, &oh) && p != nullptr;
                if (!taken) return;
                static_cast<uint8_t*>(p)[0] = 0x42;
                buffer->Unlock();
            });
            other.join();
            _exit(taken ? 0 : 1);
        }
        const int status = WaitWithDeadline(child, std::chrono::seconds(20));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child " << Describe(status);
        buffer->Unlock();
        buffer->Unlock();
        buffer->Release();
    }
    DeleteKroBufferAllocator(allocator);
}

}  // namespace
