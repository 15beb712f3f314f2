// A minimal host: creates an allocator, an image buffer and an encode
// buffer, writes pixels through the lock, and releases everything.
#include <cstdio>
#include <cstring>

#include "KroBufferAllocator.h"

int main() {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    if (allocator == nullptr) {
        std::fprintf(stderr, "no allocator\n");
        return 1;
    }
    IImageBuffer* image = nullptr;
    if (allocator->CreateImageBuffer(&image, 4000, 3000, 4, Contiguous) != KRO_S_OK) {
        std::fprintf(stderr, "no image buffer\n");
        DeleteKroBufferAllocator(allocator);
        return 1;
    }
    void* pixels = nullptr;
    int32_t width = 0, height = 0;
    image->Lock(&pixels, &width, &height);
    std::memset(pixels, 0x80, static_cast<size_t>(width) * height * 4);
    image->Unlock();
    std::printf("image buffer %d x %d x %d, %d block(s) of %d bytes\n", image->GetWidth(),
                image->GetHeight(), image->GetBytesPerPixel(),
                static_cast<CZEMImageBuffer*>(image)->GetBlockCount(),
                static_cast<CZEMImageBuffer*>(image)->GetBlockSize());

    IEncodeBuffer* encoded = nullptr;
    if (allocator->CreateEncodeBuffer(&encoded, 1 << 20) == KRO_S_OK) {
        std::printf("encode buffer of %d bytes\n", encoded->GetSize());
        encoded->Release();
    }
    std::printf("released: %d references left\n", image->Release());
    DeleteKroBufferAllocator(allocator);
    return 0;
}
