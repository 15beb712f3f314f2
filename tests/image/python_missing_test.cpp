// Builds without a Python SDK: the export exists and answers null.
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace {

class PythonExportTest : public kro_test::LibraryTest {};

TEST_F(PythonExportTest, BuiltWithoutPython) {
    auto* buffer = new CZEMImageBuffer();
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);
    buffer->Release();
    GTEST_SKIP() << "built without a Python SDK: the dictionary tests need an interpreter";
}

}  // namespace
