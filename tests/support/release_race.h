// Two owners giving up their references at the same moment, round after
// round: the last-release race that a reference-counted object must survive
// without touching itself after its own reference is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "finish_within.h"

namespace kro_test {

// Busy for a while before yielding, so that both threads leave the start
// line within a few cycles of each other when there are cores for both; a
// partner that never comes ends the process.
inline void SpinUntil(const std::atomic<int>& flag, int value) {
    for (int spins = 0; flag.load(std::memory_order_acquire) != value; ++spins) {
        if (spins <= 100000) continue;
        WaitUntil([&] { return flag.load(std::memory_order_acquire) == value; }, "a release race's partner");
        return;
    }
}

// make() returns a new object holding two references. In every round this
// thread and a second one each call Release on it once, released together.
// The results come back in pairs, one pair per round, in any order within
// the pair; a sound object answers {1, 0} or {0, 1} every time.
template <class Make>
std::vector<int32_t> RaceTwoReleases(int rounds, Make make) {
    using Object = std::remove_pointer_t<decltype(make())>;
    std::vector<int32_t> results(2 * static_cast<size_t>(rounds), -100);
    std::atomic<Object*> current{nullptr};
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    std::thread other([&] {
        for (int r = 1; r <= rounds; ++r) {
            SpinUntil(go, r);
            Object* object = current.load(std::memory_order_relaxed);
            if (object != nullptr) results[2 * static_cast<size_t>(r - 1) + 1] = object->Release();
            done.store(r, std::memory_order_release);
        }
    });
    for (int r = 1; r <= rounds; ++r) {
        Object* object = make();
        current.store(object, std::memory_order_relaxed);
        go.store(r, std::memory_order_release);
        if (object != nullptr) results[2 * static_cast<size_t>(r - 1)] = object->Release();
        SpinUntil(done, r);
    }
    other.join();
    return results;
}

// How many rounds of RaceTwoReleases did not answer one 1 and one 0.
inline int UnsoundRounds(const std::vector<int32_t>& results) {
    int unsound = 0;
    for (size_t i = 0; i + 1 < results.size(); i += 2) {
        const bool sound =
            (results[i] == 1 && results[i + 1] == 0) || (results[i] == 0 && results[i + 1] == 1);
        if (!sound) ++unsound;
    }
    return unsound;
}

}  // namespace kro_test
