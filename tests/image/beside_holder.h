// Whether a call returns while another thread holds a buffer locked: the
// holder lets go only when the call has returned, or after five seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "CZEMImageBuffer.h"

namespace kro_test {

// True when call returned while the holder still held buffer; false when
// the holder gave up waiting first (the call waited for its Unlock), or it
// could not lock.
inline bool ReturnsBesideAHolder(CZEMImageBuffer* buffer, const std::function<void()>& call) {
    std::atomic<bool> holding{false}, returned{false}, gaveUp{false};
    bool sawReturn = false;
    std::thread holder([&] {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        if (!buffer->Lock(&storage, &w, &h)) {
            gaveUp.store(true);
            return;
        }
        holding.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawReturn = returned.load();
        buffer->Unlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!holding.load() && !gaveUp.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool held = holding.load();
    if (held) call();
    returned.store(true);
    holder.join();
    return held && sawReturn;
}

}  // namespace kro_test
