// A minimal host: an allocator, an image buffer written through its lock, a
// file-mapped buffer swapped out and back in, an animated frame buffer
// playing three frames on a fixed clock, and an encode buffer.
#include <cstdio>
#include <cstring>

#include "KroBufferAllocator.h"

namespace {

// Treats the storage as one block of width x height x bytes per pixel, so the image must have been
// granted Contiguous storage, the kind main asks for each time. The cast comes first so that the
// product is computed in size_t. False means that the Lock or the Unlock failed.
bool Fill(IImageBuffer* image, unsigned char value) {
    void* pixels = nullptr;
    int32_t width = 0, height = 0;
    if (!image->Lock(&pixels, &width, &height)) return false;
    std::memset(pixels, value, static_cast<size_t>(width) * height * image->GetBytesPerPixel());
    return image->Unlock();
}

// Copies the byte out before Unlock, because the pointer belongs to the lock. A failed Lock gives
// 0, which main's comparison with 0x5A counts as a failure too.
unsigned char FirstByte(IImageBuffer* image) {
    void* pixels = nullptr;
    int32_t width = 0, height = 0;
    if (!image->Lock(&pixels, &width, &height)) return 0;
    const unsigned char value = *static_cast<unsigned char*>(pixels);
    image->Unlock();
    return value;
}

}  // namespace

// Each part runs even when an earlier one failed; failures are only counted, and one or more of
// them turn the exit code into 1.
int main() {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    if (allocator == nullptr) {
        std::fprintf(stderr, "no allocator\n");
        return 1;
    }
    int failures = 0;

    IImageBuffer* image = nullptr;
    if (allocator->CreateImageBuffer(&image, 4000, 3000, 4, Contiguous) == KRO_S_OK && Fill(image, 0x80)) {
        auto* concrete = static_cast<CZEMImageBuffer*>(image);
        std::printf("image buffer %d x %d x %d, %d block(s) of %d bytes\n", image->GetWidth(),
                    image->GetHeight(), image->GetBytesPerPixel(), concrete->GetBlockCount(),
                    concrete->GetBlockSize());
        image->Release();
    } else {
        ++failures;
    }

    IImageBuffer* mapped = nullptr;
    if (allocator->CreateFileMappingImageBuffer(&mapped, 1024, 768, 4, Contiguous) == KRO_S_OK &&
        Fill(mapped, 0x5A)) {
        auto* concrete = static_cast<CZEMImageBuffer*>(mapped);
        // The count goes 1, 2, 1. The extra reference is needed because a Release of the only one
        // would destroy the buffer instead of swapping it out.
        mapped->AddRef();
        mapped->Release();  // one reference left: the view is unmapped, the section kept
        std::printf("file-mapped buffer %ls: swapped out %s\n", concrete->GetMappingName(),
                    concrete->m_pMapView == nullptr ? "yes" : "no");
        const unsigned char back = FirstByte(mapped);  // Lock maps it again
        std::printf("  swapped in, first byte 0x%02x (written 0x5a)\n", back);
        failures += back != 0x5A;
        mapped->Release();
    } else {
        ++failures;
    }

    IImageBuffer* animation = nullptr;
    if (allocator->CreateGifBuffer(&animation) == KRO_S_OK) {
        auto* gif = static_cast<CZEMGifBuffer*>(animation);
        gif->InitBufferList(3, 3);
        gif->SetDelayTime(100);
        for (int i = 0; i < 3; ++i) {
            IImageBuffer* frame = nullptr;
            if (allocator->CreateImageBuffer(&frame, 16, 16, 4, Contiguous) != KRO_S_OK) continue;
            // Frame i is filled with i + 1, so the playback below prints 1, 2 or 3 for a frame and
            // keeps 0 for a Lock that hands out no storage.
            Fill(frame, static_cast<unsigned char>(i + 1));
            gif->SetBufferList(i, frame, false, false, false);  // the list takes our reference
        }
        gif->SetReleaseBuffer(true);
        gif->m_bAnimate = true;
        // With a delay of 100 and three frames, the frame due is (time / 100) mod 3: index 0 at 0
        // and 50, 1 at 100, 2 at 250 and 0 again at 300. The 50 ms step therefore shows the
        // no-change answer, and 300 ms shows the wrap to the first frame.
        for (uint32_t time : {0u, 50u, 100u, 250u, 300u}) {
            // Set before the Lock, which picks the frame from this clock.
            gif->m_dwFixedTime = time;
            void* storage = nullptr;
            int32_t width = 0, height = 0;
            if (gif->Lock(&storage, &width, &height)) {
                std::printf("animation at %3u ms: frame %d\n", time,
                            storage != nullptr ? *static_cast<unsigned char*>(storage) : 0);
                gif->Unlock();
            } else {
                std::printf("animation at %3u ms: no change\n", time);
            }
        }
        animation->Release();
    } else {
        ++failures;
    }

    IEncodeBuffer* encoded = nullptr;
    if (allocator->CreateEncodeBuffer(&encoded, 1 << 20) == KRO_S_OK) {
        std::printf("encode buffer of %d bytes\n", encoded->GetSize());
        encoded->Release();
    } else {
        ++failures;
    }
    DeleteKroBufferAllocator(allocator);
    return failures == 0 ? 0 : 1;
}
