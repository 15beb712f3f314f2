#include "platform/posix/utf8.h"

#include <cstdint>

namespace kro {
namespace os {
namespace {

// Encodes one code point; invalid ones become U+FFFD.
size_t Encode(uint32_t c, char out[4]) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

size_t WideToUtf8(const wchar_t* pszText, char* pBuffer, size_t nCapacity) {
    if (nCapacity == 0) return 0;
    size_t n = 0;
    for (; *pszText != 0; ++pszText) {
        char enc[4];
        const size_t len = Encode(static_cast<uint32_t>(*pszText), enc);
        if (n + len >= nCapacity) break;
        for (size_t i = 0; i < len; ++i) pBuffer[n++] = enc[i];
    }
    pBuffer[n] = 0;
    return n;
}

void AppendUtf8(std::string& out, const wchar_t* pszText) {
    for (; *pszText != 0; ++pszText) {
        char enc[4];
        out.append(enc, Encode(static_cast<uint32_t>(*pszText), enc));
    }
}

}  // namespace os
}  // namespace kro
