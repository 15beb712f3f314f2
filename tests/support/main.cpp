// The test main: points the library's debugger output and registry at files
// of this process before anything is written or read.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "registry_fixture.h"

int main(int argc, char** argv) {
    kro_test::InitLogCapture();
    kro_test::InitRegistry();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
