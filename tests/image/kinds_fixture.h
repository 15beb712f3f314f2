// Image tests with the chunk-allocation switch on, so that the allocator
// passes Chunked and Planar requests on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixture.h"
#include "platform/fault.h"

namespace kro_test {

class KindsTest : public ImageTest {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        EnableChunks();
    }

    // Heap allocations a buffer makes before its storage: the first one of
    // a branch is this plus 1. Counted, not assumed, so that records the
    // constructor may add later do not shift the tests.
    int HeapCallsBeforeStorage() {
        kro::fault::Reset();
        IImageBuffer* buffer = nullptr;
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, 4, 4, 1, Planar), BUFFER_E_CREATE_FAILED);
        const int calls = kro::fault::Calls(kro::fault::Op::Heap);
        kro::fault::Reset();
        return calls;
    }
};

// The address a buffer's construction message shows, for a buffer that no
// longer exists.
inline std::string CtorAddress(const std::vector<std::string>& lines) {
    const std::string marker = "[  ctor  ] m_lRefCount=001, ";
    for (const std::string& line : lines) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) return line.substr(at + marker.size());
    }
    return "(no ctor line)";
}

}  // namespace kro_test
