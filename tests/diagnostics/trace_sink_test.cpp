// The trace sink's lifetime, seen from the host: once SetTraceSink returns,
// no call into the sink it replaced is still running, so the host may
// delete that sink; a sink may change the sink from inside its own Trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "KroBufferAllocator.h"
#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "library_state.h"
#include "platform/os.h"

namespace {

using Clock = std::chrono::steady_clock;
// How long the last sink of a run may wait for its first line on a loaded machine.
constexpr std::chrono::seconds kPatience{10};

// A sink that counts its calls and the calls still running in it.
class CountingSink final : public ITraceSink {
public:
    int32_t Reserved0() override { return 0; }
    int32_t Reserved1() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t Trace(const wchar_t* pszLine) override {
        m_inFlight.fetch_add(1);
        m_calls.fetch_add(1);
        // Touch the object while other threads may be replacing it.
        m_last.store(pszLine[0]);
        std::this_thread::yield();
        m_last.store(pszLine[1]);
        m_inFlight.fetch_sub(1);
        return 0;
    }
    int InFlight() const { return m_inFlight.load(); }
    long Calls() const { return m_calls.load(); }

private:
    std::atomic<int> m_inFlight{0};
    std::atomic<long> m_calls{0};
    std::atomic<wchar_t> m_last{0};
};

// A sink whose Trace runs a test's action on the tracing thread.
class ActionSink final : public ITraceSink {
public:
    template <typename F>
    explicit ActionSink(F action) : m_action(action) {}
    int32_t Reserved0() override { return 0; }
    int32_t Reserved1() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t Trace(const wchar_t*) override {
        m_calls.fetch_add(1);
        m_action();
        return 0;
    }
    int Calls() const { return m_calls.load(); }

private:
    std::function<void()> m_action;
    std::atomic<int> m_calls{0};
};

// A heap sink whose Trace runs a test's action and then goes on using
// itself for a while: deleted too early, ASan sees the use.
class LingeringSink final : public ITraceSink {
public:
    explicit LingeringSink(std::function<void()> action) : m_action(std::move(action)) {}
    int32_t Reserved0() override { return 0; }
    int32_t Reserved1() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t Trace(const wchar_t* pszLine) override {
        if (m_action) m_action();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_last.store(pszLine[0]);
        return 0;
    }

private:
    std::function<void()> m_action;
    std::atomic<wchar_t> m_last{0};
};

void WaitFor(const std::atomic<bool>& flag) { kro_test::WaitForFlag(flag, "a flag of another thread"); }

using kro_test::BoundedThread;
using kro_test::FinishWithin;
using kro_test::WaitUntil;

class TraceSinkTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
        IImageBuffer* buffer = nullptr;
        ASSERT_EQ(allocator->CreateGifBuffer(&buffer), KRO_S_OK);
        gif = static_cast<kro::FrameBuffer*>(buffer);
    }
    void TearDown() override {
        SetSink(nullptr);
        if (gif != nullptr) gif->Release();
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    // SetTraceSink from the test's thread, which fails the test where the
    // call waits for calls in progress that never end.
    void SetSink(ITraceSink* sink) {
        BoundedThread([&] { allocator->SetTraceSink(sink); }).Join("SetTraceSink");
    }
    // SetDelayTime writes one trace line per call.
    void TraceOnce() { gif->SetDelayTime(40); }

    // A thread inside sink's Trace until ReleaseTracer.
    void HoldTracerInside(ActionSink& sink) {
        allocator->SetTraceSink(&sink);
        tracer = BoundedThread([&] { TraceOnce(); });
        WaitFor(entered);
    }
    void ReleaseTracer() {
        release.store(true);
        tracer.Join("the tracer held inside the sink");
    }
    ActionSink* HeldSink() {
        return new ActionSink([this] {
            entered.store(true);
            WaitFor(release);
        });
    }
    std::atomic<bool> entered{false}, release{false};
    BoundedThread tracer;

    IBufferAllocator* allocator = nullptr;
    kro::FrameBuffer* gif = nullptr;
};

// Trace lines come from the frame buffer only: SetDelayTime (one per call, a
// second for a refused value) and Lock (a clock behind m_dwBaseTime; a delay
// of -1 while animating). Every other operation, failures included, writes none.
TEST_F(TraceSinkTest, OnlyTheFrameBuffersDelayAndClockTrace) {
    registry.SetDword(kro_test::kRootKey, L"EnableChunkAllocate", 1);
    DeleteKroBufferAllocator(allocator);
    allocator = CreateKroBufferAllocator();
    ASSERT_NE(allocator, nullptr);
    CountingSink sink;
    allocator->SetTraceSink(&sink);
    std::vector<IImageBuffer*> images;
    IEncodeBuffer* encode = nullptr;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kro-trace-" + std::to_string(kro::os::ProcessId()) + ".bmp"))
                                 .string();
    uint8_t host[64] = {};
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    auto each = [&](const std::function<void(IImageBuffer*)>& f) {
        for (IImageBuffer* i : images)
            if (i != nullptr) f(i);
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        long lines;
    };
    const Step steps[] = {
        {"creations",
         [&] {
             for (int32_t kind : {Contiguous, Chunked, Planar}) {
                 IImageBuffer* a = nullptr;
                 IImageBuffer* b = nullptr;
                 EXPECT_EQ(allocator->CreateImageBuffer(&a, 8, 4, 4, kind), KRO_S_OK);
                 EXPECT_EQ(allocator->CreateFileMappingImageBuffer(&b, 8, 4, 4, kind), KRO_S_OK);
                 images.push_back(a);
                 images.push_back(b);
             }
             EXPECT_EQ(allocator->CreateEncodeBuffer(&encode, 64), KRO_S_OK);
         },
         0},
        {"refused creations",
         [&] {
             IImageBuffer* none = nullptr;
             allocator->CreateImageBuffer(&none, 0, 4, 4, Contiguous);
             allocator->CreateFileMappingImageBuffer(&none, 8, 4, 5, Planar);
             allocator->CreateImageBuffer(nullptr, 8, 4, 4, Contiguous);
         },
         0},
        {"locks, copies, swaps and dumps",
         [&] {
             each([&](IImageBuffer* i) {
                 IImageBuffer* handle = i;
                 auto* image = static_cast<CZEMImageBuffer*>(i);
                 i->Lock(&storage, &w, &h);
                 i->Unlock();
                 allocator->CopyImageData(&handle, host, 0, sizeof(host), false);
                 allocator->CopyImageData(&handle, host, -1, sizeof(host), true);
                 i->AddRef();
                 i->Release();  // swaps a file-mapped Contiguous buffer out
                 image->DumpToFile(path.c_str());
                 image->DumpPixels();
                 image->GetMappingName();
                 image->GetBlockCount();
                 DecodeInfo info;
                 image->SetDecodeInfo(&info);
             });
             if (encode != nullptr && encode->Lock(&storage, nullptr)) encode->Unlock();
         },
         0},
        {"frame lists and the effect test",
         [&] {
             gif->InitBufferList(2, 3);
             gif->SetBufferList(0, images[0], false, true, false);  // the lists take no references
             gif->SetEffectList(0, images[1], false, true, false);
             gif->SetEffectParams(4, 1, 1);
             gif->SetEffectMark(1, true);
             gif->m_bEnableEffect = true;
             gif->m_bAnimate = true;
             gif->m_dwFixedTime = 0;  // the base the count change sets: no later time is behind it
             gif->UpdateBufferCount(3);
             for (uint32_t t : {0u, 33u, 66u, 99u}) {
                 gif->m_dwFixedTime = t;
                 if (gif->Lock(&storage, &w, &h)) gif->Unlock();
             }
             gif->GetBuffer(0, false);
         },
         0},
        {"SetDelayTime", [&] { gif->SetDelayTime(40); }, 1},
        {"SetDelayTime refused", [&] { gif->SetDelayTime(0); }, 2},
        {"Lock with the clock behind the base",
         [&] {
             gif->m_dwFixedTime = 0;
             gif->m_dwBaseTime = 500;
             if (gif->Lock(&storage, &w, &h)) gif->Unlock();
         },
         1},
        {"Lock while animating with a delay of -1",
         [&] {
             gif->m_nDelayTime = -1;
             if (gif->Lock(&storage, &w, &h)) gif->Unlock();
             gif->m_nDelayTime = 33;
         },
         1},
    };
    for (const Step& step : steps) {
        const long before = sink.Calls();
        step.run();
        EXPECT_EQ(sink.Calls() - before, step.lines) << step.what;
    }
    allocator->SetTraceSink(nullptr);
    gif->Release();  // before the buffers it refers to
    gif = nullptr;
    each([](IImageBuffer* i) { i->Release(); });
    if (encode != nullptr) encode->Release();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

TEST_F(TraceSinkTest, SinksSwappedAndDeletedWhileOtherThreadsTrace) {
    constexpr int kTracers = 4;
    constexpr int kMaxSwaps = 3000;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<BoundedThread> tracers;
    for (int i = 0; i < kTracers; ++i)
        tracers.emplace_back([&] {
            started.fetch_add(1);
            while (!stop.load()) TraceOnce();
        });
    WaitUntil([&] { return started.load() == kTracers; }, "tracers starting");

    long delivered = 0;
    int busyAfterSwap = 0;
    int swaps = 0;
    // The changes run on a thread of their own, so that one that never
    // returns fails the test instead of hanging it.
    BoundedThread swapper([&] {
        auto* current = new CountingSink;
        allocator->SetTraceSink(current);
        for (; swaps < kMaxSwaps && Clock::now() < deadline; ++swaps) {
            auto* next = (swaps % 3 == 2) ? nullptr : new CountingSink;
            allocator->SetTraceSink(next);
            if (current != nullptr) {
                if (current->InFlight() != 0) ++busyAfterSwap;
                delivered += current->Calls();
                delete current;
            }
            current = next;
            if (current == nullptr) {
                current = new CountingSink;
                allocator->SetTraceSink(current);
            }
        }
        // On a loaded machine the tracers may not have run yet: give the last
        // sink time to see at least one line.
        const auto patience = Clock::now() + kPatience;
        while (delivered + current->Calls() == 0 && Clock::now() < patience) std::this_thread::yield();
        allocator->SetTraceSink(nullptr);
        EXPECT_EQ(current->InFlight(), 0);
        delivered += current->Calls();
        delete current;
    });
    swapper.Join("sink changes while threads trace", kPatience + std::chrono::seconds(15));
    stop.store(true);
    kro_test::JoinAll(tracers, "tracers after the last sink change");

    EXPECT_EQ(busyAfterSwap, 0) << "of " << swaps << " swaps";
    EXPECT_GT(delivered, 0);
}

TEST_F(TraceSinkTest, SetTraceSinkWaitsForTheCallInProgress) {
    std::atomic<bool> returned{false};
    const std::unique_ptr<ActionSink> held(HeldSink());
    ActionSink& sink = *held;
    HoldTracerInside(sink);
    BoundedThread remover([&] {
        allocator->SetTraceSink(nullptr);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "returned while a call into the old sink was running";
    release.store(true);
    remover.Join("SetTraceSink after the call into the old sink ended");
    ReleaseTracer();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(sink.Calls(), 1);
}

// From inside Trace, SetTraceSink does not wait for the calling thread's
// own call, which is still on its stack.
TEST_F(TraceSinkTest, SinkRemovesItselfFromInsideTrace) {
    std::atomic<int> finished{0};
    ActionSink sink([&] { allocator->SetTraceSink(nullptr); });
    allocator->SetTraceSink(&sink);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        TraceOnce();
        TraceOnce();  // no sink any more
        finished.fetch_add(1);
    });
    FinishWithin(std::chrono::seconds(20), threads, finished, "sink removing itself");
    EXPECT_EQ(sink.Calls(), 1);
}

// A sink changes the sink while another thread's SetTraceSink waits for
// this very call to end: neither may wait for the other.
TEST_F(TraceSinkTest, SinkChangesTheSinkWhileAnotherThreadWaitsForIt) {
    CountingSink replacement, other;
    std::atomic<bool> entered{false}, waiterStarted{false};
    std::atomic<int> finished{0};
    ActionSink first([&] {
        entered.store(true);
        WaitFor(waiterStarted);
        // Give the waiter time to reach its wait for this call.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        allocator->SetTraceSink(&replacement);
    });
    allocator->SetTraceSink(&first);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        TraceOnce();
        finished.fetch_add(1);
    });
    WaitFor(entered);
    threads.emplace_back([&] {
        waiterStarted.store(true);
        allocator->SetTraceSink(&other);
        finished.fetch_add(1);
    });
    FinishWithin(std::chrono::seconds(20), threads, finished, "two sink changes");
    SetSink(nullptr);  // before the sinks go out of scope
    EXPECT_EQ(first.Calls(), 1);
}

// A sink that traces from inside Trace, many levels deep (deeper than any
// fixed table of calls in progress); the innermost removes the sink and
// every level returns.
TEST_F(TraceSinkTest, DeeplyNestedTracesThenRemovalFromTheInnermost) {
    constexpr int kDepth = 200;
    int depth = 0;
    std::atomic<int> finished{0};
    ActionSink sink([&] {
        if (++depth < kDepth)
            TraceOnce();
        else
            allocator->SetTraceSink(nullptr);
    });
    allocator->SetTraceSink(&sink);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        TraceOnce();
        finished.fetch_add(1);
    });
    FinishWithin(std::chrono::seconds(20), threads, finished, "nested traces");
    EXPECT_EQ(sink.Calls(), kDepth);
    // Later traces go nowhere, and a new sink still gets its lines.
    TraceOnce();
    EXPECT_EQ(sink.Calls(), kDepth);
    CountingSink next;
    SetSink(&next);
    TraceOnce();
    SetSink(nullptr);
    EXPECT_EQ(next.Calls(), 1);
}

// Sinks that install other sinks from inside Trace, on one thread or on
// several at once, are still running in the sink they replaced; a later
// SetTraceSink(nullptr) from outside waits for all of them, so the host may
// delete every sink as soon as it returns.
TEST_F(TraceSinkTest, ALaterSetTraceSinkWaitsForSinksThatReplacedThemselves) {
    for (const int installers : {1, 4}) {
        SCOPED_TRACE(installers);
        std::atomic<int> entered{0}, installed{0}, finished{0};
        std::vector<LingeringSink*> replacements;
        for (int i = 0; i < installers; ++i) replacements.push_back(new LingeringSink(nullptr));
        std::atomic<int> next{0};
        auto* first = new LingeringSink([&] {
            entered.fetch_add(1);  // every installer inside the first sink
            WaitUntil([&] { return entered.load() >= installers; }, "installers entering the first sink");
            allocator->SetTraceSink(replacements[next.fetch_add(1)]);
            installed.fetch_add(1);
        });
        allocator->SetTraceSink(first);
        std::vector<std::thread> threads;
        for (int i = 0; i < installers; ++i)
            threads.emplace_back([&] {
                TraceOnce();
                finished.fetch_add(1);
            });
        WaitUntil([&] { return installed.load() >= installers; }, "installers installing");
        SetSink(nullptr);
        delete first;
        for (LingeringSink* sink : replacements) delete sink;
        FinishWithin(std::chrono::seconds(20), threads, finished, "sinks installing sinks");
    }
}

#if !defined(_WIN32)
// A child forked while another thread is inside the sink has no such
// thread; its SetTraceSink must not wait for it.
TEST_F(TraceSinkTest, AForkedChildsSetTraceSinkDoesNotWaitForTheParentsThreads) {
    const std::unique_ptr<ActionSink> sink(HeldSink());
    HoldTracerInside(*sink);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a hang ends the child with SIGALRM
        CountingSink own;
        allocator->SetTraceSink(&own);
        TraceOnce();
        allocator->SetTraceSink(nullptr);
        _exit(own.Calls() == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ReleaseTracer();
    SetSink(nullptr);  // before the sink goes
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child hung" : "the child's sink missed its line");
}
#endif

}  // namespace
