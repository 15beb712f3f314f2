// Section 5: a colourful test pattern drawn through Lock and written to a
// bitmap with slot 19, DumpToFile.
#include <cmath>
#include <cstdio>

#include "report.h"
#include "tour.h"

namespace tour {
namespace {

constexpr int32_t kWidth = 640, kHeight = 480;

// Held as red, green, blue; the drawing loop reorders the channels when it stores a pixel.
struct Colour {
    uint8_t r, g, b;
};

// In each of the six sectors one channel is full, one is x and one is 0; x climbs from 0 to 1 in
// even sectors and falls back in odd ones. For h = 1.5, x is 0.5 and case 1 gives (127, 255, 0) at
// value 1. The value must lie in 0 to 1 to keep the products within a byte.
Colour Hue(double h, double value) {  // h in [0, 6)
    const double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
        case 0: r = 1, g = x; break;
        case 1: r = x, g = 1; break;
        case 2: g = 1, b = x; break;
        case 3: g = x, b = 1; break;
        case 4: r = x, b = 1; break;
        default: r = 1, b = x; break;
    }
    return {static_cast<uint8_t>(255 * r * value), static_cast<uint8_t>(255 * g * value),
            static_cast<uint8_t>(255 * b * value)};
}

// Colour bars on top, a hue sweep darkening downwards in the middle, rings
// over a checkerboard at the bottom.
Colour PatternAt(int32_t x, int32_t y) {
    static const Colour bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const int32_t third = kHeight / 3;
    // Each bar is 80 pixels wide: x = 79 gives 632 / 640 = 0 and x = 639 gives 5112 / 640 = 7, the
    // last entry.
    if (y < third) return bars[x * 8 / kWidth];
    // The hue stays below 6 because x is below kWidth. The value falls from 1.0 at y = 160 to
    // about 0.2 at y = 319; starting with 0.8 keeps the division in floating point.
    if (y < 2 * third) return Hue(6.0 * x / kWidth, 1.0 - 0.8 * (y - third) / third);
    // The centre is (320, 400), the middle of the bottom band. Six rings of 12 pixels reach a
    // radius of 72, which fits in the band's half height of 80.
    const double dx = x - kWidth / 2.0, dy = y - (2.5 * third);
    const int ring = static_cast<int>(std::sqrt(dx * dx + dy * dy) / 12.0);
    // Whole hues give pure colours: red, yellow, green, cyan, blue and magenta from the centre
    // outwards.
    if (ring < 6) return Hue(ring % 6, 1.0);
    const bool light = ((x / 32) + (y / 32)) % 2 == 0;
    return light ? Colour{200, 200, 200} : Colour{60, 60, 60};
}

// Answers -1 for a file that cannot be opened, which can't equal the expected size and so fails
// the check.
long FileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

}  // namespace

void TestPattern(Tour& tour) {
    Heading(5, "A test pattern dumped to a bitmap");
    IImageBuffer* buffer = nullptr;
    if (tour.allocator->CreateImageBuffer(&buffer, kWidth, kHeight, 4, Contiguous) != KRO_S_OK) {
        tour.Expect(false, "creating the test pattern");
        return;
    }
    auto* image = static_cast<CZEMImageBuffer*>(buffer);
    void* storage = nullptr;
    int32_t width = 0, height = 0;
    if (buffer->Lock(&storage, &width, &height)) {
        auto* p = static_cast<uint8_t*>(storage);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x, p += 4) {
                const Colour c = PatternAt(x, y);
                // Bitmaps hold blue, green, red and a fourth byte per pixel.
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
            }
        buffer->Unlock();
    }
    const std::string path = tour.File("test-pattern.bmp");
    const bool written = image->DumpToFile(path.c_str());
    // Four bytes per pixel need no palette, and 640 x 4 = 2560 is already a multiple of 4, so no
    // row is padded: 54 + 1,228,800 = 1,228,854 bytes.
    const long expected = 54L + 4L * kWidth * kHeight;
    const long size = FileSize(path);
    tour.Expect(written && size == expected, "DumpToFile writes the headers and every row");
    std::printf("  %d x %d x 4 drawn through Lock, DumpToFile -> %s\n", kWidth, kHeight,
                written ? "true" : "false");
    std::printf("  bitmap: %s (%ld bytes: 54 of headers and %d rows, top row first)\n", path.c_str(), size,
                kHeight);
    buffer->Release();
}

}  // namespace tour
