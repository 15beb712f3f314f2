// Threads that hammer the library for a bounded number of rounds and a
// bounded time. A worker that is still running well after the time is up is
// taken to be deadlocked: its thread can never be joined, so the program
// stops at once with a message instead of hanging until ctest's timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "finish_within.h"

namespace kro_test {

struct StressBudget {
    int rounds;  // per worker
    std::chrono::milliseconds time;
};

// Runs worker(index, round) on each of nWorkers threads until its rounds are
// done or the time is up; returns how many rounds each worker did.
inline std::vector<int> RunStress(int nWorkers, StressBudget budget,
                                  const std::function<void(int, int)>& worker) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget.time;
    std::vector<int> rounds(static_cast<size_t>(nWorkers), 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < nWorkers; ++w) {
        threads.emplace_back([&, w] {
            int r = 0;
            for (; r < budget.rounds && Clock::now() < deadline; ++r) worker(w, r);
            rounds[static_cast<size_t>(w)] = r;
            finished.fetch_add(1);
        });
    }
    const auto hung = deadline + kWaitLimit;
    while (finished.load() < nWorkers) {
        if (Clock::now() > hung) {
            std::fprintf(stderr,
                         "stress: %d of %d workers still running %d s after the time was up "
                         "(deadlock)\n",
                         nWorkers - finished.load(), nWorkers, static_cast<int>(kWaitLimit.count()));
            std::fflush(stderr);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& t : threads) t.join();
    return rounds;
}

}  // namespace kro_test
