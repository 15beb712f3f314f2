// The trace sink's lifetime, seen from the host: once SetTraceSink returns,
// no call into the sink it replaced is still running, so the host may
// delete that sink; a sink may change the sink from inside its own Trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "library_state.h"
#include "animation/frame_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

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

void WaitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

// A scenario that can deadlock is run with a deadline: past it the threads
// cannot be joined, so the process ends with the reason.
void FinishWithin(std::chrono::seconds limit, std::vector<std::thread>& threads,
                  const std::atomic<int>& finished, const char* what) {
    const auto deadline = Clock::now() + limit;
    while (finished.load() < static_cast<int>(threads.size())) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "deadlock: %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : threads) t.join();
}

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
        allocator->SetTraceSink(nullptr);
        if (gif != nullptr) gif->Release();
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    // SetDelayTime writes one trace line per call.
    void TraceOnce() { gif->SetDelayTime(40); }

    IBufferAllocator* allocator = nullptr;
    kro::FrameBuffer* gif = nullptr;
};

TEST_F(TraceSinkTest, SinksSwappedAndDeletedWhileOtherThreadsTrace) {
    constexpr int kTracers = 4;
    constexpr int kMaxSwaps = 3000;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> tracers;
    for (int i = 0; i < kTracers; ++i)
        tracers.emplace_back([&] {
            started.fetch_add(1);
            while (!stop.load()) TraceOnce();
        });
    while (started.load() < kTracers) std::this_thread::yield();

    auto* current = new CountingSink;
    allocator->SetTraceSink(current);
    long delivered = 0;
    int busyAfterSwap = 0;
    int swaps = 0;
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
    const auto patience = Clock::now() + std::chrono::seconds(20);
    while (delivered + current->Calls() == 0 && Clock::now() < patience) std::this_thread::yield();
    allocator->SetTraceSink(nullptr);
    EXPECT_EQ(current->InFlight(), 0);
    delivered += current->Calls();
    delete current;
    stop.store(true);
    for (std::thread& t : tracers) t.join();

    EXPECT_EQ(busyAfterSwap, 0) << "of " << swaps << " swaps";
    EXPECT_GT(delivered, 0);
}

TEST_F(TraceSinkTest, SetTraceSinkWaitsForTheCallInProgress) {
    std::atomic<bool> entered{false}, release{false}, returned{false};
    ActionSink sink([&] {
        entered.store(true);
        WaitFor(release);
    });
    allocator->SetTraceSink(&sink);
    std::thread tracer([&] { TraceOnce(); });
    WaitFor(entered);
    std::thread remover([&] {
        allocator->SetTraceSink(nullptr);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "returned while a call into the old sink was running";
    release.store(true);
    remover.join();
    tracer.join();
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
    allocator->SetTraceSink(nullptr);  // before the sinks go out of scope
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
    allocator->SetTraceSink(&next);
    TraceOnce();
    allocator->SetTraceSink(nullptr);
    EXPECT_EQ(next.Calls(), 1);
}

}  // namespace
