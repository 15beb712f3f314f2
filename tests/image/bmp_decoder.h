// Bitmap files read back by an independent decoder (PIL, in a Python
// process of its own), for the dump tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kro_test {

struct DecodedImage {
    std::string error;  // empty when decoded
    std::string mode;   // "L" for grey, "RGB" for colour
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // rows top first, samples in the mode's order
};

// Empty when this build has a decoder; otherwise why it has none.
std::string BmpDecoderMissing();
DecodedImage DecodeBmp(const std::string& path);

}  // namespace kro_test
