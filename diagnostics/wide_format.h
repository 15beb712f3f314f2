// Wide formatting in the library's convention (in a wide format %s is a wide
// string, %S a narrow one), on C libraries of either convention.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kro {

// Writes at most nCount - 1 characters and always a terminator; a longer
// text is cut. nCount must be at least 1.
void FormatWideV(wchar_t* pBuffer, size_t nCount, const wchar_t* pszFormat, va_list args);
void FormatWide(wchar_t* pBuffer, size_t nCount, const wchar_t* pszFormat, ...);

// Rewrites a format of the library's convention into the C library's own.
// Returns false when pOut is too small. Exposed for tests.
bool TranslateWideFormat(const wchar_t* pszFormat, wchar_t* pOut, size_t nCount);
bool WideFormatNeedsTranslation();

}  // namespace kro
