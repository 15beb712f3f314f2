// Text encodings of the POSIX half: wchar_t (UTF-32 here) to UTF-8 for names
// and debugger lines; UTF-8 or UTF-16LE file text to code points and code
// points to UTF-16LE for registry values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kro {
namespace os {

// Writes at most nCapacity - 1 bytes and a terminator, never a partial
// character. Returns the bytes written.
size_t WideToUtf8(const wchar_t* pszText, char* pBuffer, size_t nCapacity);
void AppendUtf8(std::string& out, const wchar_t* pszText);

// UTF-16LE text behind its byte-order mark, else UTF-8 (a byte-order mark
// skipped), to code points; bytes that do not decode become U+FFFD.
std::wstring DecodeText(const char* pBytes, size_t nSize);

// One code point as UTF-16LE code units; beyond U+10FFFF it becomes U+FFFD.
void AppendUtf16Le(std::vector<uint8_t>& out, uint32_t c);

}  // namespace os
}  // namespace kro
