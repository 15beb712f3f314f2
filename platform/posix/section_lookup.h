// Test builds only (the testable library alone compiles its .cpp): what the
// pools hold under a section's name, so that tests can look at the pool's
// range itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/section_backing.h"

namespace kro {
namespace os {
namespace pool {

struct SectionInfo {
    int fd;
    uint64_t nOffset;
    uint64_t nSize;
    uint64_t nSpan;
    bool bInherited;
    Backing backing;
};
bool FindSection(const char* pszName, SectionInfo* pInfo);
// The name of the live section whose range starts at nOffset in the pool of
// that identity; false when there is none.
bool SectionNameAt(dev_t dev, ino_t ino, uint64_t nOffset, char* pszName, size_t nChars);
// Descriptors of open pools.
int OpenPools();

}  // namespace pool
}  // namespace os
}  // namespace kro
