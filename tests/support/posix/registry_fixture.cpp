// POSIX registry fixture: the model is written as the .reg file named by
// KRO_REGISTRY_FILE, through a rename so that the library sees a new file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../registry_fixture.h"

namespace kro_test {
namespace {

std::string g_path;

void RemoveFile() { std::remove(g_path.c_str()); }

void WriteAtomically(const std::string& text) {
    const std::string tmp = g_path + ".new";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), g_path.c_str());
    }
}

}  // namespace

void InitRegistry() {
    char path[] = "/tmp/kro-registry-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    g_path = path;
    setenv("KRO_REGISTRY_FILE", path, 1);
    std::atexit(RemoveFile);
}

void Registry::Apply() { WriteAtomically(Render()); }

void Registry::Load(const std::string& regText) {
    m_keys.clear();
    WriteAtomically(regText);
}

}  // namespace kro_test
