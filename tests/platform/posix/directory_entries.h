// The names in a directory, for tests that check what a dump leaves there.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kro_test {

// Sorted, without "." and "..", empty for a directory that cannot be read.
inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kro_test
