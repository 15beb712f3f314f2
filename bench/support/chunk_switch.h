// Turns the chunk switch on through a registry file, as a host's machine
// would: every allocator created while it lives lets buffers take the storage
// kind they ask for (and the switch stays on once read).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kro_bench {

class ChunkSwitch {
public:
    ChunkSwitch() {
        char path[] = "/tmp/kro-bench-registry-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        m_path = path;
        const char text[] =
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n"
            "\"EnableChunkAllocate\"=dword:00000001\n";
        const bool written = write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
        close(fd);
        if (written) setenv("KRO_REGISTRY_FILE", m_path.c_str(), 1);
    }
    ~ChunkSwitch() {
        unsetenv("KRO_REGISTRY_FILE");
        if (!m_path.empty()) std::remove(m_path.c_str());
    }
    ChunkSwitch(const ChunkSwitch&) = delete;
    ChunkSwitch& operator=(const ChunkSwitch&) = delete;

private:
    std::string m_path;
};

}  // namespace kro_bench
