// A host's first steps: an image buffer, a file-mapped buffer and its swap,
// an animated frame buffer. Link with -lKroBufferAllocator (or the CMake
// target KroBufferAllocator::KroBufferAllocator).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KroBufferAllocator.h"

static int Fail(const char* what) {
    std::fprintf(stderr, "quickstart: %s\n", what);
    return 1;
}

int main() {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    if (allocator == nullptr) return Fail("no allocator");

    // 1. An image buffer in process memory. The kind granted can differ from
    //    the kind asked (Chunked needs "EnableChunkAllocate"): read
    //    m_nStorageKind before using what Lock hands out.
    IImageBuffer* image = nullptr;
    if (allocator->CreateImageBuffer(&image, 640, 480, 4, Chunked) != KRO_S_OK) return Fail("create");
    auto* pixels = static_cast<CZEMImageBuffer*>(image);
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    if (!image->Lock(&storage, &width, &height)) return Fail("lock");
    const size_t rowBytes = static_cast<size_t>(width) * 4;  // rows are never padded
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels->m_nStorageKind == Chunked
                           ? static_cast<uint8_t**>(storage)[y]              // a row table
                           : static_cast<uint8_t*>(storage) + y * rowBytes;  // one block
        std::memset(row, y & 0xFF, rowBytes);
    }
    image->Unlock();
    // The bulk copy sees the rows packed one after another, whatever the kind.
    std::vector<uint8_t> copy(rowBytes * height);
    if (allocator->CopyImageData(&image, copy.data(), 0, copy.size(), true) != KRO_S_OK ||
        copy[rowBytes * 300] != 300 % 256)
        return Fail("copy out");
    std::printf("%s 640 x 480 x 4: written through Lock, read back by CopyImageData\n",
                pixels->m_nStorageKind == Chunked ? "Chunked" : "Contiguous");
    image->Release();  // the last reference: the buffer is destroyed

    // 2. A file-mapped buffer swaps out when a Release leaves one reference,
    //    and back in at the next Lock, GetStorage or CopyImageData.
    IImageBuffer* large = nullptr;
    if (allocator->CreateFileMappingImageBuffer(&large, 4000, 3000, 4, Contiguous) != KRO_S_OK)
        return Fail("create file-mapped");
    auto* mapped = static_cast<CZEMImageBuffer*>(large);
    if (!large->Lock(&storage, &width, &height)) return Fail("lock file-mapped");
    static_cast<uint8_t*>(storage)[0] = 42;
    large->Unlock();
    large->AddRef();   // a second owner, say an undo step
    large->Release();  // one reference left: view unmapped, section and pixels kept
    const bool swappedOut = mapped->m_pMapView == nullptr;
    if (!large->Lock(&storage, &width, &height)) return Fail("swap in");  // maybe at a new address
    const int first = static_cast<uint8_t*>(storage)[0];
    large->Unlock();
    if (!swappedOut || first != 42) return Fail("swap");
    std::printf("file-mapped 4000 x 3000 x 4: swapped out, swapped in, first byte %d\n", first);
    large->Release();

    // 3. A frame buffer of two file-mapped frames. Lock answers true when a
    //    new frame is due (draw it, then Unlock) and false when nothing changed.
    IImageBuffer* animation = nullptr;
    if (allocator->CreateGifBuffer(&animation) != KRO_S_OK) return Fail("create frame buffer");
    auto* gif = static_cast<CZEMGifBuffer*>(animation);
    gif->InitBufferList(2, 2);
    for (int32_t i = 0; i < 2; ++i) {
        IImageBuffer* frame = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&frame, 320, 240, 4, Contiguous) != KRO_S_OK)
            return Fail("create frame");
        if (!frame->Lock(&storage, &width, &height)) return Fail("lock frame");
        static_cast<uint8_t*>(storage)[0] = static_cast<uint8_t>(i);
        frame->Unlock();
        // The list takes our reference over (no AddRef) and swaps the frame out.
        gif->SetBufferList(i, frame, false, true, false);
    }
    gif->SetReleaseBuffer(true);  // its destructor releases the frames
    gif->m_bAnimate = true;       // follow the clock; 33 ms per frame by default
    const uint32_t times[] = {0, 20, 40, 70};
    const int expected[] = {0, -1, 1, 0};  // -1: nothing new
    for (int k = 0; k < 4; ++k) {
        gif->m_dwFixedTime = times[k];  // a fixed clock; 0xFFFFFFFF is the system's
        int shown = -1;
        if (animation->Lock(&storage, &width, &height)) {
            shown = storage != nullptr ? static_cast<uint8_t*>(storage)[0] : -1;
            animation->Unlock();
        }
        if (shown != expected[k]) return Fail("frame selection");
        std::printf("t = %2u ms: %s\n", static_cast<unsigned>(times[k]),
                    shown < 0    ? "no change"
                    : shown == 0 ? "frame 0"
                                 : "frame 1");
    }
    animation->Release();

    DeleteKroBufferAllocator(allocator);  // buffers would outlive it
    return 0;
}
