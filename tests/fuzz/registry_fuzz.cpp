// Feeds arbitrary bytes to the POSIX registry as its .reg file: no content
// may crash the parser, hang it, or read outside what it was given.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/os.h"

namespace {

const std::string& RegistryPath() {
    static const std::string path = [] {
        char name[] = "/tmp/kro-fuzz-registry-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        setenv("KRO_REGISTRY_FILE", name, 1);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = RegistryPath();
    // A new file each time, so that the library sees a change and parses it.
    const std::string next = path + ".next";
    if (FILE* f = std::fopen(next.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        std::rename(next.c_str(), path.c_str());
    }
    uint8_t buffer[16];
    for (const wchar_t* value : {L"EnableChunkAllocate", L"DumpMsg", L"", L"A"}) {
        uint32_t n = sizeof(buffer);
        kro::os::ReadRegistryValue(L"SOFTWARE\\Quorvel\\Ondrevale", value, buffer, &n);
        n = sizeof(buffer);
        kro::os::ReadRegistryValue(L"SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer", value, buffer, &n);
    }
    return 0;
}
