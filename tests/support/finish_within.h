// A scenario that can deadlock is run with a deadline: past it the threads
// cannot be joined, so the process ends with the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kro_test {

// How long a test waits for another thread before it takes the wait to be
// hung: far past any wait of a sound library, under the sanitizers too.
constexpr std::chrono::seconds kWaitLimit{10};

[[noreturn]] inline void Hung(const char* what) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Waits until done() holds; past the limit the process ends with what.
template <typename Done>
void WaitUntil(Done done, const char* what, std::chrono::seconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) Hung(what);
        std::this_thread::yield();
    }
}

// Waits for another thread to set flag.
inline void WaitForFlag(const std::atomic<bool>& flag, const char* what) {
    WaitUntil([&] { return flag.load(); }, what);
}

// Joins the threads once each has counted itself in finished.
inline void FinishWithin(std::chrono::seconds limit, std::vector<std::thread>& threads,
                         const std::atomic<int>& finished, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (finished.load() < static_cast<int>(threads.size())) {
        if (std::chrono::steady_clock::now() > deadline) Hung(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : threads) t.join();
}

// A thread whose join has a deadline: it records its own end, and Join
// waits for that record before it joins.
class BoundedThread {
public:
    BoundedThread() = default;
    template <typename F>
    explicit BoundedThread(F body) : m_ended(std::make_shared<std::atomic<bool>>(false)) {
        m_thread = std::thread([body = std::move(body), ended = m_ended]() mutable {
            body();
            ended->store(true);
        });
    }
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&&) = default;
    ~BoundedThread() {
        if (m_thread.joinable()) Join("a thread the test left running");
    }
    void Join(const char* what, std::chrono::seconds limit = kWaitLimit) {
        WaitUntil([&] { return m_ended->load(); }, what, limit);
        m_thread.join();
    }

private:
    std::shared_ptr<std::atomic<bool>> m_ended;
    std::thread m_thread;
};

// Joins every thread of threads, each within the limit.
inline void JoinAll(std::vector<BoundedThread>& threads, const char* what) {
    for (BoundedThread& t : threads) t.Join(what);
}

}  // namespace kro_test
