/*
 * Formats wide strings so that a plain %s takes a wide string and %S a narrow one, whichever way
 * the C library reads them. A probe, run once, finds out how the library treats %s; where it needs
 * it, a format is rewritten before it reaches vswprintf. The arguments are passed on untouched, so
 * the rewriting changes only length modifiers and conversion letters, not the number or order of
 * arguments.
 */
#include "diagnostics/wide_format.h"

#include <cwchar>

namespace kro {
namespace {

bool ProbeNeedsTranslation(const wchar_t* pszFormat, ...) {
    wchar_t out[4] = {0, 0, 0, 0};
    va_list args;
    va_start(args, pszFormat);
    vswprintf(out, 4, pszFormat, args);
    va_end(args);
    // A C library that reads wide %s as narrow stops at the first zero byte.
    return !(out[0] == L'a' && out[1] == L'b');
}

bool IsFlag(wchar_t c) { return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsLength(wchar_t c) {
    return c == L'h' || c == L'l' || c == L'L' || c == L'z' || c == L'j' || c == L't' || c == L'w';
}

}  // namespace

bool WideFormatNeedsTranslation() {
    static const bool needs = ProbeNeedsTranslation(L"%s", L"ab");
    return needs;
}

// Rewrites a format for a library whose plain %s is narrow: "%-8s %S" becomes "%-8ls %s". On false
// the result did not fit and pOut has no terminator, so the caller must fall back to the original
// format.
bool TranslateWideFormat(const wchar_t* pszFormat, wchar_t* pOut, size_t nCount) {
    size_t n = 0;
    auto put = [&](wchar_t c) {
        if (n + 1 >= nCount) return false;
        pOut[n++] = c;
        return true;
    };
    for (const wchar_t* p = pszFormat; *p != 0;) {
        if (*p != L'%') {
            if (!put(*p++)) return false;
            continue;
        }
        if (!put(*p++)) return false;
        while (IsFlag(*p) || IsDigit(*p) || *p == L'*' || *p == L'.')
            if (!put(*p++)) return false;
        const wchar_t* length = p;
        while (IsLength(*p)) ++p;
        const size_t lengthChars = static_cast<size_t>(p - length);
        const wchar_t conv = *p;
        if (conv == 0) break;
        ++p;
        if (lengthChars == 0 && (conv == L's' || conv == L'c')) {
            // Microsoft: wide string or character.
            if (!put(L'l') || !put(conv)) return false;
        } else if (lengthChars == 0 && (conv == L'S' || conv == L'C')) {
            // Microsoft: narrow string or character.
            if (!put(conv == L'S' ? L's' : L'c')) return false;
        } else if (lengthChars == 1 && *length == L'h' && (conv == L's' || conv == L'c')) {
            // The h is dropped, since a plain %s or %c is already narrow in the target library.
            if (!put(conv)) return false;
        } else {
            // Other conversions keep their length modifier: %lld, %ls and %% come out unchanged.
            for (size_t k = 0; k < lengthChars; ++k)
                if (!put(length[k])) return false;
            if (!put(conv)) return false;
        }
    }
    pOut[n] = 0;
    return true;
}

void FormatWideV(wchar_t* pBuffer, size_t nCount, const wchar_t* pszFormat, va_list args) {
    // Leaves an empty string if vswprintf writes nothing. nCount must be at least 1.
    pBuffer[0] = 0;
    wchar_t translated[1024];
    const wchar_t* format = pszFormat;
    if (WideFormatNeedsTranslation() &&
        TranslateWideFormat(pszFormat, translated, sizeof(translated) / sizeof(translated[0])))
        format = translated;
    // On overflow C libraries return -1; what was written up to the limit stays.
    vswprintf(pBuffer, nCount, format, args);
    pBuffer[nCount - 1] = 0;
}

void FormatWide(wchar_t* pBuffer, size_t nCount, const wchar_t* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatWideV(pBuffer, nCount, pszFormat, args);
    va_end(args);
}

}  // namespace kro
