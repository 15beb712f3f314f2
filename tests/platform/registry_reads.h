// Reads of registry values into a buffer of a chosen size, for the registry
// suites of both builds.
#pragma once

#include <cstring>

#include "library_state.h"
#include "platform/os.h"

namespace kro_test {

class RegistryTest : public LibraryTest {
protected:
    kro::os::RegistryRead Read(const wchar_t* key, const wchar_t* value, uint32_t capacity = 64) {
        std::memset(buffer, 0xCC, sizeof(buffer));
        size = capacity;
        return kro::os::ReadRegistryValue(key, value, buffer, &size);
    }
    uint8_t buffer[64];
    uint32_t size = 0;
};

// Tests of the .reg file itself.
class RegFileTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
#if defined(_WIN32)
        GTEST_SKIP() << "the .reg file parser exists only in the POSIX build";
#endif
    }
};

}  // namespace kro_test
