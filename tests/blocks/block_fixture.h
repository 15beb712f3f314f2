// A block store on its own, with messages on, its row table, and a check
// that every test leaves no page behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/block_store.h"
#include "byte_pattern.h"
#include "library_state.h"
#include "platform/heap.h"

namespace kro_test {

class BlockTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        before = LiveObjects::Now();
        store.reset(new KroBlockBuffer());  // after the switch, so its tag is on
    }
    void TearDown() override {
        store.reset();
        kro::DeleteArray(lines);
        EXPECT_EQ(LiveObjects::Now(), before);
        LibraryTest::TearDown();
    }
    bool Allocate(int32_t w, int32_t h, int32_t bpp) {
        return kro::blocks::AllocateChunks(*store, w, h, bpp, &lines);
    }
    // The whole image, read row by row through the row table.
    std::vector<uint8_t> ImageThroughRows() const {
        std::vector<uint8_t> image;
        image.reserve(static_cast<size_t>(store->m_llTotalBytes));
        for (int32_t r = 0; r < store->m_nHeight; ++r)
            image.insert(image.end(), lines[r], lines[r] + store->m_nRowBytes);
        return image;
    }

    std::unique_ptr<KroBlockBuffer> store;
    uint8_t** lines = nullptr;
    LiveObjects before{};
};

inline std::string BlockLine(const std::string& message) { return "[KroBlockBuffer]" + message; }

}  // namespace kro_test
