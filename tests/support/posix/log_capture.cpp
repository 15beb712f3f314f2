// POSIX log capture: the library appends every line to KRO_DEBUG_OUTPUT.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../log_capture.h"
#include "temp_files.h"

namespace kro_test {
namespace {

std::string g_path;

long long FileSize() {
    struct stat st {};
    // A file that cannot be examined counts as empty, so a capture then starts at offset 0.
    return stat(g_path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

void InitLogCapture() {
    RemoveFilesOfEndedRuns();
    g_path = CreateOwnTempFile("debug");
    // The 1 overwrites an inherited value, so the variable names the file that Text reads.
    setenv("KRO_DEBUG_OUTPUT", g_path.c_str(), 1);
}

LogCapture::LogCapture() : m_start(FileSize()) {}
LogCapture::~LogCapture() = default;

// Nothing is erased: earlier lines stay in the file and Text skips them by offset.
void LogCapture::Clear() { m_start = FileSize(); }

std::string LogCapture::Text() const {
    std::ifstream in(g_path, std::ios::binary);
    in.seekg(m_start);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace kro_test
