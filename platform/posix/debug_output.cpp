// Debugger output: one write per line to $KRO_DEBUG_OUTPUT (opened once, in
// append mode) or to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../os.h"
#include "utf8.h"

namespace kro {
namespace os {
namespace {

int OutputDescriptor() {
    static const int fd = [] {
        const char* path = std::getenv("KRO_DEBUG_OUTPUT");
        if (path == nullptr || *path == 0) return 2;
        const int f = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return f >= 0 ? f : 2;
    }();
    return fd;
}

void WriteLine(const char* p, size_t n) {
    // O_APPEND makes each write land whole at the end, whatever other threads do.
    const ssize_t written = write(OutputDescriptor(), p, n);
    (void)written;
}

}  // namespace

void DebugOutputA(const char* pszLine) { WriteLine(pszLine, std::strlen(pszLine)); }

void DebugOutputW(const wchar_t* pszLine) {
    std::string line;
    try {
        AppendUtf8(line, pszLine);
    } catch (...) {
        return;  // diagnostics never fail an operation
    }
    WriteLine(line.data(), line.size());
}

}  // namespace os
}  // namespace kro
