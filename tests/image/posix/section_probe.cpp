// Sections are memfd objects: /proc/self/fd links read "/memfd:NAME (deleted)"
// and their views appear in /proc/self/maps under the same path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../section_probe.h"
#include "trace_sink.h"

namespace kro_test {
namespace {

// The descriptor of the section of that name, or -1.
int FindSection(const std::wstring& name) {
    const std::string target = "/memfd:" + Narrow(name) + " (deleted)";
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char link[512];
        const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (target == link) {
            found = std::stoi(entry->d_name);
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

bool SectionExists(const std::wstring& name) { return FindSection(name) >= 0; }

uint64_t SectionBytes(const std::wstring& name) {
    const int fd = FindSection(name);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t ReportedBytes(uint64_t bytes) { return bytes; }

int MappedSectionViews(const std::wstring& prefix) {
    const std::string needle = "/memfd:" + Narrow(prefix);
    std::ifstream maps("/proc/self/maps");
    int views = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(needle) != std::string::npos) ++views;
    return views;
}

}  // namespace kro_test
