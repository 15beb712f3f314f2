// The message tags, replaced under a lock of their own so that a concurrent
// message always sees a whole tag.
#pragma once

namespace kro {

void CopyTagA(char (&out)[30]);
void CopyTagW(wchar_t (&out)[30]);
void SetTags(const char* pszNarrowName);

}  // namespace kro
