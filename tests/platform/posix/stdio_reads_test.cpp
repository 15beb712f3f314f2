// No file the library opens ever sits on descriptor 0, 1 or 2, where a
// host's closed standard stream would leave room for it: with standard
// input closed, every first use that opens a file (the commit limit's
// cgroup files, the registry, the page map) is watched through read(2),
// which this binary provides in place of the C library's. A read from
// descriptor 0 can then only be of a file the library put there.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "child_process.h"
#include "platform/os.h"

namespace {

volatile int g_nStdioReads = 0;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    const ssize_t n = syscall(SYS_read, fd, buffer, count);
    if (fd >= 0 && fd <= 2 && n > 0) g_nStdioReads = g_nStdioReads + 1;
    return n;
}

namespace {

TEST(StdioReads, NoFileOfTheLibraryOnAStandardStream) {
    kro_test::UseFreshProcessForDeathTests();
    const auto scenario = [] {
        close(0);
        KRO_CHILD_CHECK(kro::os::HeapLimit() > 0, 1);
        KroHandle h = kro::os::CreateSection(L"kro-test-stdio", 1u << 20, false).value;
        KRO_CHILD_CHECK(h != nullptr, 2);
        auto* v = static_cast<uint8_t*>(kro::os::MapView(h, 1u << 20).value.pAddress);
        KRO_CHILD_CHECK(v != nullptr, 3);
        std::vector<uint8_t> bytes(1u << 20, 7);
        kro::os::CopyIntoSection(h, 0, v, bytes.data(), bytes.size());
        uint32_t size = 4;
        uint32_t value = 0;
        kro::os::ReadRegistryValue(L"SOFTWARE\\KroTest", L"Value", &value, &size);
        KRO_CHILD_CHECK(kro::os::UnmapView({v, 1u << 20}), 5);
        KRO_CHILD_CHECK(kro::os::CloseSection(h), 6);
        KRO_CHILD_CHECK(g_nStdioReads == 0, 4);
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
