// Calls into a replaceable object: Advance returns only when no call of
// another thread still runs under the generation it retired or any older
// one, never waits for its own thread's calls, and two Advances from inside
// calls never wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "platform/atomics.h"
#include "platform/call_generations.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using kro::os::CallGenerations;

void WaitFor(const std::atomic<bool>& flag) { kro_test::WaitForFlag(flag, "a flag of another thread"); }

void JoinWithin(std::vector<kro_test::BoundedThread>& threads, const std::atomic<int>& finished,
                const char* what) {
    kro_test::WaitUntil([&] { return finished.load() == static_cast<int>(threads.size()); }, what,
                        std::chrono::seconds(20));
    kro_test::JoinAll(threads, what);
}

// Static in each test, as the library's own object is: the records it takes
// from the heap are kept for good.
struct Guarded {
    CallGenerations calls;
    int* object = nullptr;
    int* twin = nullptr;  // stored with object, always equal to it

    int* Read() { return kro::AtomicLoad(&object); }
    void Replace(int* p) {
        calls.Advance([&] {
            kro::AtomicStore(&object, p);
            kro::AtomicStore(&twin, p);
        });
    }
};

// More threads than the static records, too.
TEST(CallGenerations, AdvanceWaitsForTheCallsOfEveryOtherThread) {
    for (const int threadsInCalls : {1, 100}) {
        SCOPED_TRACE(threadsInCalls);
        static Guarded g;
        std::atomic<int> inside{0};
        std::atomic<bool> release{false}, returned{false};
        std::vector<kro_test::BoundedThread> threads;
        for (int i = 0; i < threadsInCalls; ++i)
            threads.emplace_back([&] {
                const CallGenerations::Call call(g.calls, [] {});
                ASSERT_TRUE(call.Entered());
                inside.fetch_add(1);
                WaitFor(release);
            });
        kro_test::WaitUntil([&] { return inside.load() >= threadsInCalls; }, "threads entering calls");
        kro_test::BoundedThread advancer([&] {
            g.Replace(nullptr);
            returned.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned.load()) << "returned while older calls ran";
        release.store(true);
        advancer.Join("the advancer thread");
        kro_test::JoinAll(threads, "the threads");
        EXPECT_TRUE(returned.load());
    }
}

// A call that advanced from inside itself still runs in the old object; a
// later Advance on another thread waits for it, though it retires a newer
// generation than that call's.
TEST(CallGenerations, ALaterAdvanceWaitsForCallsOfOlderGenerations) {
    static Guarded g;
    int first = 1, second = 2;
    g.Replace(&first);
    std::atomic<bool> advanced{false}, ended{false};
    std::atomic<int> finished{0};
    std::vector<kro_test::BoundedThread> threads;
    threads.emplace_back([&] {
        int* seen = nullptr;
        {
            const CallGenerations::Call call(g.calls, [&] { seen = g.Read(); });
            g.Replace(&second);  // does not wait for this very call
            advanced.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(*seen, 1);
            ended.store(true);
        }
        finished.fetch_add(1);
    });
    WaitFor(advanced);
    kro_test::BoundedThread([&] { g.Replace(nullptr); }).Join("an advance from outside");
    EXPECT_TRUE(ended.load()) << "a call under the first object was still running";
    JoinWithin(threads, finished, "advance after an advance from inside a call");
}

// Several threads advance at once from inside calls: none waits for
// another for ever, and an Advance from outside waits for all of them.
TEST(CallGenerations, AdvancesFromInsideCallsOnSeveralThreads) {
    constexpr int kThreads = 6;
    static Guarded g;
    int objects[kThreads + 1] = {};
    g.Replace(&objects[kThreads]);
    std::atomic<int> inside{0}, advanced{0}, finished{0}, ended{0};
    std::vector<kro_test::BoundedThread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            {
                const CallGenerations::Call call(g.calls, [] {});
                inside.fetch_add(1);
                while (inside.load() < kThreads) std::this_thread::yield();
                g.Replace(&objects[i]);
                advanced.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ended.fetch_add(1);
            }
            finished.fetch_add(1);
        });
    kro_test::WaitUntil([&] { return advanced.load() >= kThreads; }, "threads advancing");
    kro_test::BoundedThread([&] { g.Replace(nullptr); }).Join("an advance from outside");
    EXPECT_EQ(ended.load(), kThreads) << "returned while calls under older objects ran";
    JoinWithin(threads, finished, "advances from inside calls");
}

// Calls nested deeper than the static records; the innermost advances.
TEST(CallGenerations, NestedCallsOnOneThreadAreNotWaitedFor) {
    static Guarded g;
    std::atomic<int> finished{0};
    std::vector<kro_test::BoundedThread> threads;
    threads.emplace_back([&] {
        std::function<void(int)> nest = [&](int depth) {
            const CallGenerations::Call call(g.calls, [] {});
            EXPECT_TRUE(call.Entered());
            if (depth < 200) {
                nest(depth + 1);
            } else {
                g.Replace(nullptr);
            }
        };
        nest(0);
        finished.fetch_add(1);
    });
    JoinWithin(threads, finished, "nested calls");
}

// What a call reads belongs to one generation: object and twin agree.
TEST(CallGenerations, AReadSeesOneGeneration) {
    static Guarded g;
    int values[2] = {1, 2};
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<kro_test::BoundedThread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int* a = nullptr;
                int* b = nullptr;
                const CallGenerations::Call call(g.calls, [&] {
                    a = kro::AtomicLoad(&g.object);
                    b = kro::AtomicLoad(&g.twin);
                });
                torn.fetch_add(a != b);
                reads.fetch_add(1);
            }
        });
    for (int i = 0; i < 20000; ++i) g.Replace(&values[i % 2]);
    stop.store(true);
    kro_test::JoinAll(readers, "the readers");
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load();
}

#if !defined(_WIN32)
// A child forked while another thread of the parent is inside a call has
// no such thread: its Advance must not wait for it.
TEST(CallGenerations, AForkedChildDoesNotWaitForThreadsItDoesNotHave) {
    static Guarded g;
    g.Replace(nullptr);  // the fork handlers are in place
    std::atomic<bool> inside{false}, release{false};
    kro_test::BoundedThread caller([&] {
        const CallGenerations::Call call(g.calls, [] {});
        inside.store(true);
        WaitFor(release);
    });
    WaitFor(inside);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a hang ends the child with SIGALRM
        g.Replace(nullptr);
        const CallGenerations::Call call(g.calls, [] {});
        g.Replace(nullptr);
        _exit(call.Entered() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    release.store(true);
    caller.Join("the caller thread");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child hung" : "the child failed");
}
#endif

}  // namespace
