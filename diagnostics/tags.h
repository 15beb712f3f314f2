// The message switch and tags, set by the registration of an object kind.
// The tags are replaced under a lock of their own so that a concurrent
// message always sees a whole tag.
#pragma once

namespace kro {

// Reads the kind's "DumpMsg" switch and, if its key exists, sets the tags
// from the narrow name (which may be null).
void RegisterLogTag(const char* pszNarrowName, const wchar_t* pszWideName);

void CopyTag(char (&out)[30]);
void CopyTag(wchar_t (&out)[30]);
void SetTags(const char* pszNarrowName);

}  // namespace kro
