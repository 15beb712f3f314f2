// A host without Python, linked the plain way against the shipped library
// (-lKroBufferAllocator, every symbol bound at load with -z now): it loads,
// works, and its call of the Python export answers null.
#include <cstdio>
#include <cstring>

#include "KroBufferAllocator.h"

int main() {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    if (allocator == nullptr) {
        std::fprintf(stderr, "plain host: no allocator\n");
        return 1;
    }
    int failures = 0;
    IImageBuffer* image = nullptr;
    if (allocator->CreateImageBuffer(&image, 64, 32, 4, Contiguous) != KRO_S_OK || image == nullptr) {
        std::fprintf(stderr, "plain host: no image buffer\n");
        DeleteKroBufferAllocator(allocator);
        return 1;
    }
    void* pixels = nullptr;
    int32_t width = 0, height = 0;
    if (image->Lock(&pixels, &width, &height) && pixels != nullptr) {
        std::memset(pixels, 0x5A, static_cast<size_t>(width) * height * 4);
        if (static_cast<unsigned char*>(pixels)[width * height * 4 - 1] != 0x5A) ++failures;
        image->Unlock();
    } else {
        std::fprintf(stderr, "plain host: Lock failed\n");
        ++failures;
    }
    if (static_cast<CZEMImageBuffer*>(image)->GetRawDecodeParamsDict() != nullptr) {
        std::fprintf(stderr, "plain host: a dictionary without any Python\n");
        ++failures;
    }
    if (image->Release() != 0) ++failures;
    DeleteKroBufferAllocator(allocator);
    std::printf("plain host: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
