/*
 * Converts text between wide strings, UTF-8 and UTF-16LE bytes, taking each wchar_t as a whole
 * code point. Both wide-to-UTF-8 functions share one encoder and differ in the destination: a
 * bounded buffer or a growing string. Decoding picks the format from the leading bytes and turns
 * malformed UTF-8 sequences into U+FFFD instead of failing. Nothing here keeps state between
 * calls.
 */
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
        // Stops before a character that would not fit whole, keeping a byte for the terminator:
        // with capacity 4, "a" and a two-byte character fit, and nothing more.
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

std::wstring DecodeText(const char* pBytes, size_t nSize) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(pBytes);
    const size_t n = nSize;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        // An odd last byte is dropped; a surrogate without its partner is kept as it stands.
        for (size_t i = 2; i + 1 < n; i += 2) {
            uint32_t c = p[i] | (p[i + 1] << 8);
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
                const uint32_t lo = p[i + 2] | (p[i + 3] << 8);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                }
            }
            out.push_back(static_cast<wchar_t>(c));
        }
        return out;
    }
    size_t i = (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
    while (i < n) {
        const unsigned char b = p[i];
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // A sequence cut off by the end of the input is caught here, so the loop below cannot read
        // past it.
        if (extra < 0 || i + extra >= n + (extra == 0 ? 1 : 0)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: E2 82 AC starts from 2, then becomes 0x82 and
        // 0x20AC.
        uint32_t c = extra == 0 ? b : (b & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so E2 41 42 still yields "AB" after the U+FFFD.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

void AppendUtf16Le(std::vector<uint8_t>& out, uint32_t c) {
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (c >= 0x10000 && c <= 0x10FFFF) {
        // 0x1F600 leaves 0xF600, hence units D83D and DE00, written as 3D D8 00 DE.
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    } else {
        unit(c > 0xFFFF ? 0xFFFD : c);
    }
}

}  // namespace os
}  // namespace kro
