#include "fuzz_input.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "KroBufferAllocator.h"

namespace kro_fuzz {

void SetUpLibrary() {
    static const bool done = [] {
        char name[] = "/tmp/kro-fuzz-chunks-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) Fail("cannot create the registry file");
        const char text[] =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\r\n"
            "\"EnableChunkAllocate\"=dword:00000001\r\n";
        if (write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1))
            Fail("cannot write the registry file");
        close(fd);
        setenv("KRO_REGISTRY_FILE", name, 1);
        setenv("KRO_DEBUG_OUTPUT", "/dev/null", 1);
        // One allocator reads the switch; a missing file leaves it on for
        // every later one, and a crashed run leaves no file behind.
        DeleteKroBufferAllocator(CreateKroBufferAllocator());
        unlink(name);
        return true;
    }();
    (void)done;
}

void Fail(const char* pszWhat, long long nA, long long nB) {
    std::fprintf(stderr, "fuzz check failed: %s (%lld, %lld)\n", pszWhat, nA, nB);
    std::abort();
}

}  // namespace kro_fuzz
