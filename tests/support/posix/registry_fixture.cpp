// POSIX registry fixture: the model is written as the .reg file named by
// KRO_REGISTRY_FILE, through a rename so that the library sees a new file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../registry_fixture.h"
#include "temp_files.h"

namespace kro_test {
namespace {

std::string g_path;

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
    g_path = CreateOwnTempFile("registry");
    setenv("KRO_REGISTRY_FILE", g_path.c_str(), 1);
}

void Registry::Apply() { WriteAtomically(Render()); }

void Registry::Load(const std::string& regText) {
    m_keys.clear();
    WriteAtomically(regText);
}

}  // namespace kro_test
