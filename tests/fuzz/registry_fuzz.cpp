// Feeds arbitrary bytes to the .reg parser in memory: no content may crash
// it, hang it or read outside what it was given, and what it keeps must be
// what a lookup can find again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/reg_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro::os::RegKeys keys;
    kro::os::ParseRegFile(reinterpret_cast<const char*>(data), size, keys);
    for (const auto& key : keys) {
        // Stored names are folded already, so folding them again finds them.
        if (keys.find(kro::os::FoldRegName(key.first)) == keys.end()) std::abort();
        for (const auto& value : key.second)
            if (key.second.find(kro::os::FoldRegName(value.first)) == key.second.end()) std::abort();
    }
    return 0;
}
