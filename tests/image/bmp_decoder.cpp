/*
 * Decodes a bitmap by running PIL in a separate Python process and reading its output or, without
 * KRO_BMP_DECODER, reports in the error field why it can't. The script prints mode, width and
 * height, then the pixels as hex, which DecodeBmp turns back into bytes. A failed start or a
 * failing script is returned in error.
 */
#include "bmp_decoder.h"

#include <cstdio>
#include <sstream>

namespace kro_test {

#if defined(KRO_BMP_DECODER)

std::string BmpDecoderMissing() { return ""; }

DecodedImage DecodeBmp(const std::string& path) {
    static const char* const kScript =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "im.load()\n"
        "sys.stdout.write('%s %d %d ' % (im.mode, im.size[0], im.size[1]))\n"
        "sys.stdout.write(im.tobytes().hex())\n";
    // The script is passed inside double quotes, so it uses single quotes itself. 2>&1 puts
    // Python's messages into output, where the error text takes them from.
    const std::string command =
        std::string("\"") + KRO_BMP_DECODER + "\" -c \"" + kScript + "\" \"" + path + "\" 2>&1";
    DecodedImage image;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        image.error = "cannot start " KRO_BMP_DECODER;
        return image;
    }
    std::string output;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
    const int status = pclose(pipe);
    std::istringstream in(output);
    std::string hex;
    if (status != 0 || !(in >> image.mode >> image.width >> image.height)) {
        image.error = "decoder failed: " + output.substr(0, 2000);
        return image;
    }
    in >> hex;
    // Two digits make a byte: ff10 gives 255 and 16.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        image.pixels.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return image;
}

#else

std::string BmpDecoderMissing() {
    return "no bitmap decoder in this build (a Python with PIL, e.g. Debian's python3-pil, found "
           "at configure time)";
}

DecodedImage DecodeBmp(const std::string&) {
    DecodedImage image;
    image.error = BmpDecoderMissing();
    return image;
}

#endif

}  // namespace kro_test
