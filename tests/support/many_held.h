// How many locks one thread holds at once in the tests of many holds.
// ThreadSanitizer's deadlock detector follows at most 64 locks held by one
// thread and stops the process past that, so its builds hold fewer.
#pragma once

namespace kro_test {

#if defined(__SANITIZE_THREAD__)
constexpr int kManyHeld = 60;
#else
constexpr int kManyHeld = 1000;
#endif

}  // namespace kro_test
