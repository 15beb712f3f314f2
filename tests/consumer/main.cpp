// A host program built against KroBufferAllocator the way host projects
// consume it: the installed CMake package, pkg-config, or the source tree
// through add_subdirectory; linked to the library at build time.
#include <cstdio>
#include <cstring>

#include "KroBufferAllocator.h"

#ifndef KRO_EXPECTED_VERSION
#error "KRO_EXPECTED_VERSION: the version the package or pkg-config file announced"
#endif

// Exercises the library as an outside program would: first the version macros, then an image in
// memory, then a file-mapped one. Expect counts a failure and carries on, so one run can report
// several, and the count decides the exit code at the end. Only a missing allocator stops the run
// at once. Both images are released before the allocator that made them is deleted.
#define STRINGIFY2(x) #x
// The second step lets the argument expand before # applies; STRINGIFY2 alone would give the
// macro's name instead of its number.
#define STRINGIFY(x) STRINGIFY2(x)

namespace {

int g_failures = 0;

void Expect(bool condition, const char* what) {
    if (condition) return;
    ++g_failures;
    std::fprintf(stderr, "consumer: %s\n", what);
}

}  // namespace

int main() {
    // The generated header agrees with the package that found it.
    Expect(std::strcmp(KRO_BUFFER_ALLOCATOR_VERSION_STRING, KRO_EXPECTED_VERSION) == 0,
           "the version header differs from the package's version");
    // The pieces join into one literal at compile time: 1, 2 and 3 would give "1.2.3".
    Expect(
        std::strcmp(
            KRO_BUFFER_ALLOCATOR_VERSION_STRING,
            STRINGIFY(KRO_BUFFER_ALLOCATOR_VERSION_MAJOR) "." STRINGIFY(
                KRO_BUFFER_ALLOCATOR_VERSION_MINOR) "." STRINGIFY(KRO_BUFFER_ALLOCATOR_VERSION_PATCH)) == 0,
        "the version macros disagree with each other");

    IBufferAllocator* allocator = CreateKroBufferAllocator();
    if (allocator == nullptr) {
        std::fprintf(stderr, "consumer: no allocator\n");
        return 1;
    }

    // Written through Lock, read back through the allocator's copy.
    IImageBuffer* image = nullptr;
    Expect(allocator->CreateImageBuffer(&image, 64, 32, 4, Contiguous) == KRO_S_OK && image != nullptr,
           "CreateImageBuffer");
    if (image != nullptr) {
        void* pixels = nullptr;
        int32_t width = 0, height = 0;
        Expect(image->Lock(&pixels, &width, &height) && width == 64 && height == 32, "Lock");
        if (pixels != nullptr) std::memset(pixels, 0xA5, 64 * 32 * 4);
        image->Unlock();
        unsigned char back[16] = {};
        // Offset 8192 - 16 = 8176 selects the last 16 bytes, so the check also covers the end of
        // the image.
        Expect(allocator->CopyImageData(&image, back, 64 * 32 * 4 - 16, sizeof(back), true) == KRO_S_OK &&
                   back[0] == 0xA5 && back[15] == 0xA5,
               "CopyImageData reads what Lock wrote");
        // The reference from creation is the only one, so the count must drop to 0.
        Expect(image->Release() == 0, "Release destroys the image");
    }

    // A file-mapped image keeps its pixels through a swap.
    IImageBuffer* mapped = nullptr;
    Expect(allocator->CreateFileMappingImageBuffer(&mapped, 256, 256, 4, Contiguous) == KRO_S_OK,
           "file-mapped image");
    if (mapped != nullptr) {
        // The cast reaches m_pMapView, which shows whether the view is mapped.
        auto* concrete = static_cast<CZEMImageBuffer*>(mapped);
        void* pixels = nullptr;
        int32_t width = 0, height = 0;
        if (mapped->Lock(&pixels, &width, &height)) {
            static_cast<unsigned char*>(pixels)[1000] = 0x5A;
            mapped->Unlock();
        }
        // Going up to two references and back to one triggers the swap without destroying the
        // image.
        mapped->AddRef();
        mapped->Release();
        Expect(concrete->m_pMapView == nullptr, "Release to one reference swaps out");
        Expect(mapped->Lock(&pixels, &width, &height) && static_cast<unsigned char*>(pixels)[1000] == 0x5A,
               "the next Lock swaps in with the pixels kept");
        mapped->Unlock();
        // This gives up the last reference; neither mapped nor concrete may be used afterwards.
        mapped->Release();
    }
    DeleteKroBufferAllocator(allocator);

    if (g_failures == 0)
        std::printf("consumer: KroBufferAllocator %s works\n", KRO_BUFFER_ALLOCATOR_VERSION_STRING);
    return g_failures == 0 ? 0 : 1;
}
