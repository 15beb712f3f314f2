// A scenario that can deadlock is run with a deadline: past it the threads
// cannot be joined, so the process ends with the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kro_test {

// Joins the threads once each has counted itself in finished.
inline void FinishWithin(std::chrono::seconds limit, std::vector<std::thread>& threads,
                         const std::atomic<int>& finished, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (finished.load() < static_cast<int>(threads.size())) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "deadlock: %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : threads) t.join();
}

}  // namespace kro_test
