// File-mapped frames for frame-buffer tests: every byte of a frame is
// Pixel(marker, offset), so a frame read in another's place is told apart.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "animation/frame_buffer.h"
#include "gif_fixture.h"
#include "image/image_buffer.h"

namespace kro_test {

inline uint8_t FramePixel(uint8_t marker, size_t offset) {
    return static_cast<uint8_t>(marker * 31 + offset * 7);
}

inline bool HoldsFrame(const void* storage, uint8_t marker, size_t nBytes) {
    if (storage == nullptr) return false;
    const auto* bytes = static_cast<const uint8_t*>(storage);
    for (size_t i = 0; i < nBytes; ++i)
        if (bytes[i] != FramePixel(marker, i)) return false;
    return true;
}

// A file-mapped w x h x 4 frame with one reference (the caller's), every
// byte FramePixel(marker, offset), left resident; null when it cannot be made.
inline kro::ImageBuffer* NewMappedFrame(IBufferAllocator* allocator, uint8_t marker, int32_t w, int32_t h) {
    IImageBuffer* buffer = nullptr;
    if (allocator->CreateFileMappingImageBuffer(&buffer, w, h, 4, Contiguous) != KRO_S_OK) return nullptr;
    auto* frame = static_cast<kro::ImageBuffer*>(buffer);
    void* storage = nullptr;
    int32_t fw, fh;
    if (!frame->Lock(&storage, &fw, &fh)) return frame;
    auto* bytes = static_cast<uint8_t*>(storage);
    for (size_t i = 0; i < static_cast<size_t>(w) * h * 4; ++i) bytes[i] = FramePixel(marker, i);
    frame->Unlock();
    return frame;
}

class MappedFramesTest : public GifTest {
protected:
    // A file-mapped w x h x 4 frame with one reference (the caller's),
    // filled with its marker's pixels and left resident.
    kro::ImageBuffer* MappedFrame(uint8_t marker, int32_t w = 64, int32_t h = 16) {
        return NewMappedFrame(allocator, marker, w, h);
    }

    // An animated frame buffer over frames, every entry swapped out once
    // stored; 100 ms a frame from 0. With bOwnEntries each list entry holds
    // a reference of its own; without, the caller's references serve.
    kro::FrameBuffer* Player(const std::vector<kro::ImageBuffer*>& frames, bool bOwnEntries = true) {
        kro::FrameBuffer* gif = CreateGif();
        if (gif == nullptr) return nullptr;
        const auto n = static_cast<int32_t>(frames.size());
        if (!gif->InitBufferList(n, n)) return gif;
        gif->SetReleaseBuffer(bOwnEntries);
        for (int32_t i = 0; i < n; ++i) gif->SetBufferList(i, frames[i], false, true, bOwnEntries);
        gif->m_bAnimate = true;
        gif->SetDelayTime(100);
        gif->m_dwFixedTime = 0;
        return gif;
    }
};

}  // namespace kro_test
