// Scenarios that change what a process is (its limits, its descriptors, its
// first debug line) run in a child; each check that fails ends it with its
// own exit code, so that the parent's expectation names the check.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kro_test {

#define KRO_CHILD_CHECK(cond, code)                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "child check failed: %s (exit %d)\n", #cond, (code)); \
            std::_Exit(code);                                                          \
        }                                                                              \
    } while (0)

// A fresh process: the test binary started again for this test alone, so
// that nothing of the library was used in it before the scenario.
inline void UseFreshProcessForDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

}  // namespace kro_test
