// Captures the library's debugger lines in order, from the moment the
// capture is made. On POSIX it reads the KRO_DEBUG_OUTPUT file that the test
// main sets up; on Windows it catches the debugger-output exceptions.
#pragma once

#include <string>
#include <vector>

namespace kro_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line since construction (or the last Clear), UTF-8, without its
    // line feed.
    std::vector<std::string> Lines() const;
    // The raw text since construction, line feeds included.
    std::string Text() const;
    // Lines that contain needle.
    std::vector<std::string> Matching(const std::string& needle) const;
    void Clear();

private:
    long long m_start;
};

// Called once by the test main, before the library writes anything.
void InitLogCapture();

}  // namespace kro_test
