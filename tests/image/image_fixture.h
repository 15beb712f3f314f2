// A fixture with an allocator, messages on and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "KroBufferAllocator.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "trace_sink.h"

namespace kro_test {

class ImageTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
    }
    void TearDown() override {
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    // The allocator reads the chunk-allocation switch when it is created.
    void EnableChunks() {
        registry.SetDword(kRootKey, L"EnableChunkAllocate", 1);
        DeleteKroBufferAllocator(allocator);
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
    }
    kro::ImageBuffer* Create(int32_t w, int32_t h, int32_t bpp, int32_t kind = Contiguous) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateImageBuffer(&buffer, w, h, bpp, kind) != KRO_S_OK) return nullptr;
        return static_cast<kro::ImageBuffer*>(buffer);
    }
    IBufferAllocator* allocator = nullptr;
};

// The tag in front of every image-buffer message.
inline const std::string kImageTag = "[CZEMImageBuffer]";

}  // namespace kro_test
