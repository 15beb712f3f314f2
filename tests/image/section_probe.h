// What the system itself says about this process's sections, independent of
// the library's bookkeeping.
#pragma once

#include <cstdint>
#include <string>

namespace kro_test {

// Whether this process holds a section of that name open.
bool SectionExists(const std::wstring& name);
// The byte size of the section of that name as the system reports it; 0
// when there is none. Compare it with ReportedBytes of the size asked for.
uint64_t SectionBytes(const std::wstring& name);
// A section's size as SectionBytes reports it: exact on POSIX, rounded up to
// whole pages on Windows.
uint64_t ReportedBytes(uint64_t bytes);
// Views of sections mapped into this process now. POSIX counts only views
// of sections whose name starts with prefix; Windows counts every mapped
// view, so compare two readings.
int MappedSectionViews(const std::wstring& prefix);

}  // namespace kro_test
