// What the system itself says about this process's sections, independent of
// the library's bookkeeping.
#pragma once

#include <cstdint>
#include <string>

namespace kro_test {

// Whether this process holds a section of that name open.
bool SectionExists(const std::wstring& name);
// The byte size of the section of that name; 0 when there is none.
uint64_t SectionBytes(const std::wstring& name);
// Views of sections mapped into this process now. POSIX counts only views
// of sections whose name starts with prefix; Windows counts every mapped
// view, so compare two readings.
int MappedSectionViews(const std::wstring& prefix);

}  // namespace kro_test
