// The tour's system layer on Linux.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host.h"

namespace tour {

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "./";
    std::string dir(path, static_cast<size_t>(n));
    return dir.substr(0, dir.find_last_of('/') + 1);
}

char PathSeparator() { return '/'; }

bool MakeScratchDirectory(std::string* path, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kro-tour-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = pattern + ": " + std::strerror(errno);
        return false;
    }
    *path = pattern;
    return true;
}

bool EnsureDirectory(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
}

void* OpenLibrary(const std::string& path, std::string* error) {
    // Every symbol bound at load: the library needs nothing from its host.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = dlerror();
    return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

bool WriteSettings(const std::string& directory, const Settings& settings, std::string* error) {
    const std::string path = directory + "/registry.reg";
    const std::string scratch = path + ".new";
    const char* base = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale";
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n[" << base << "]\n"
         << "\"EnableChunkAllocate\"=dword:0000000" << (settings.enableChunkAllocate ? 1 : 0) << "\n";
    for (const char* kind : {"CBufferAllocator", "KroBlockBuffer", "CZEMImageBuffer"})
        text << "\n[" << base << "\\" << kind << "]\n"
             << "\"DumpMsg\"=dword:0000000" << (settings.dumpMessages ? 1 : 0) << "\n";
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out.flush()) {
            *error = scratch + ": cannot be written";
            return false;
        }
    }
    // A new file under the old name: the library sees the change at its
    // next read whatever the clock's granularity.
    if (std::rename(scratch.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    setenv("KRO_REGISTRY_FILE", path.c_str(), 1);
    return true;
}

void RemoveSettings() {}

bool CaptureDebugOutput(const std::string& path, std::string* error) {
    std::remove(path.c_str());  // the library appends
    if (setenv("KRO_DEBUG_OUTPUT", path.c_str(), 1) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

// The "s" in the permissions of /proc/self/maps marks a shared mapping:
// section views are the only ones of this process.
uint64_t SharedMappedBytes() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uint64_t total = 0;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) == 3 && perms[3] == 's')
            total += end - begin;
    }
    return total;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void* FindPythonFunction(const char* name) { return dlsym(RTLD_DEFAULT, name); }

bool LoadPython(const std::string& path, std::string* error) {
    // Global, so that the library's calls find it as they would in a
    // host that links its interpreter.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return true;
    *error = dlerror();
    return false;
}

}  // namespace tour
