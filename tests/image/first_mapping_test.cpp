// The first file-mapping allocation of a process carries 0. This needs a
// process of its own, so it is the only test of its executable.
#include <gtest/gtest.h>

#include "image/image_buffer.h"
#include "mapping_fixture.h"

namespace {

class FirstMappingTest : public kro_test::MappingTest {};

TEST_F(FirstMappingTest, FirstNamesOfTheProcessCarryZeroThenOne) {
    EXPECT_EQ(kro_test::MappingCount(), -1);
    EnableChunks();
    kro::ImageBuffer* contiguous = CreateMapped(1024, 1024, 4);
    ASSERT_NE(contiguous, nullptr);
    EXPECT_EQ(std::wstring(contiguous->GetMappingName()),
              kro_test::ContiguousName(kro::os::ProcessId(), kro::os::ThreadId(), 4194304, 0));
    kro::ImageBuffer* chunked = CreateMapped(1024, 1024, 4, Chunked);
    ASSERT_NE(chunked, nullptr);
    EXPECT_EQ(std::wstring(chunked->GetMappingName()),
              kro_test::ChunkBaseName(kro::os::ProcessId(), kro::os::ThreadId(), 1));
    EXPECT_TRUE(kro_test::SectionExists(
        kro_test::ChunkBaseName(kro::os::ProcessId(), kro::os::ThreadId(), 1) + L"-15"));
    chunked->Release();
    contiguous->Release();
}

}  // namespace
