// Destruction of an object another thread holds locked: the last Release
// waits for that thread's Unlock. The holder pauses, then writes the bytes
// its Lock handed out (AddressSanitizer sees the write if they were freed)
// and unlocks, unless the Release already came back, in which case the
// object is gone and is not touched again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace kro_test {

// lockBytes(object) locks it on the calling thread and returns the bytes
// the lock handed out and their number.
template <class Object, class LockBytes>
void ExpectLastReleaseWaitsForUnlock(Object* object, LockBytes lockBytes) {
    std::atomic<bool> locked{false};
    std::atomic<bool> released{false};
    bool releasedWhileLocked = false;
    std::thread holder([&] {
        size_t n = 0;
        uint8_t* bytes = lockBytes(object, &n);
        locked.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        releasedWhileLocked = released.load();
        if (releasedWhileLocked) return;
        std::memset(bytes, 0x5A, n);
        object->Unlock();
    });
    while (!locked.load()) std::this_thread::yield();
    EXPECT_EQ(object->Release(), 0);
    released.store(true);
    holder.join();
    EXPECT_FALSE(releasedWhileLocked) << "destroyed while another thread held it locked";
}

}  // namespace kro_test
