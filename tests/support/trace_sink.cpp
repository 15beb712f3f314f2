/*
 * Collects trace lines for tests and converts text between wide and narrow strings. Trace copies
 * each line into a list under a mutex, Lines returns a snapshot taken under the same mutex, and
 * Clear empties the list, so one thread may trace while another reads.
 */
#include "trace_sink.h"

#include <cstdint>
#include <cstdio>

namespace kro_test {

int32_t TraceSink::Trace(const wchar_t* pszLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(pszLine);
    return 0;
}

std::vector<std::wstring> TraceSink::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void TraceSink::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

// Test texts are ASCII or UTF-8; wide characters above 0x7F become UTF-8.
std::string Narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t wc : wide) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Hex(const void* p) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

std::wstring Widen(const std::string& narrow) {
    std::wstring out;
    // The loop variable is unsigned so that a byte such as 0xE9 widens to 0x00E9 and not to a
    // negative value.
    for (unsigned char c : narrow) out += static_cast<wchar_t>(c);
    return out;
}

}  // namespace kro_test
