// wchar_t (UTF-32 here) to UTF-8, for names and debugger lines.
#pragma once

#include <cstddef>
#include <string>

namespace kro {
namespace os {

// Writes at most nCapacity - 1 bytes and a terminator, never a partial
// character. Returns the bytes written.
size_t WideToUtf8(const wchar_t* pszText, char* pBuffer, size_t nCapacity);
void AppendUtf8(std::string& out, const wchar_t* pszText);

}  // namespace os
}  // namespace kro
