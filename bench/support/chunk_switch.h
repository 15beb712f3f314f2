// Turns the chunk switch on through a registry file, as a host's machine
// would: every allocator created while it lives lets buffers take the storage
// kind they ask for (and the switch stays on once read). The library reads
// KRO_REGISTRY_FILE once, at its first registry read, so the bench's main
// names the file before anything runs (RegistryFileForThisRun) and a switch
// only writes it; the library sees the file change.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kro_bench {

// Names a registry file of this process's own unless the caller named one;
// called first thing in main.
inline void RegistryFileForThisRun() {
    if (std::getenv("KRO_REGISTRY_FILE") != nullptr) return;
    const std::string path = "/tmp/kro-bench-registry-" + std::to_string(getpid()) + ".reg";
    setenv("KRO_REGISTRY_FILE", path.c_str(), 1);
}

class ChunkSwitch {
public:
    ChunkSwitch() {
        const char* path = std::getenv("KRO_REGISTRY_FILE");
        if (path == nullptr) return;
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;  // a file of the caller's: left as it is
        m_path = path;
        const char text[] =
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n"
            "\"EnableChunkAllocate\"=dword:00000001\n";
        if (write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1)) std::remove(path);
        close(fd);
    }
    ~ChunkSwitch() {
        if (!m_path.empty()) std::remove(m_path.c_str());
    }
    ChunkSwitch(const ChunkSwitch&) = delete;
    ChunkSwitch& operator=(const ChunkSwitch&) = delete;

private:
    std::string m_path;
};

}  // namespace kro_bench
