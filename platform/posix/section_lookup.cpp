/*
 * Answers queries about the pools by walking their section lists inside VisitPools, so the lists
 * are read under the pool set's lock and results are copied out before it is released.
 */
#include "platform/posix/section_lookup.h"

#include <cstring>

#include "platform/posix/section_pool.h"
#include "platform/posix/section_pool_set.h"

namespace kro {
namespace os {
namespace pool {
namespace {

// The first live section that match accepts, copied out by take, under the
// pool set's lock.
template <typename Match, typename Take>
bool FindLive(Match match, Take take) {
    bool found = false;
    ThePools().VisitPools([&](const Pool* pPools) {
        // Both loops test found, so take runs at most once; new pools and sections go in at the
        // head, so among equal names the latest in the first matching pool wins.
        for (const Pool* p = pPools; p != nullptr && !found; p = p->pNext)
            for (const Section* s = p->pSections; s != nullptr && !found; s = s->pNext)
                if (match(s)) {
                    take(s);
                    found = true;
                }
    });
    return found;
}

}  // namespace

bool FindSection(const char* pszName, SectionInfo* pInfo) {
    return FindLive([&](const Section* s) { return std::strcmp(s->szName, pszName) == 0; },
                    [&](const Section* s) {
                        *pInfo = SectionInfo{s->pPool->fd, s->nOffset,           s->nSize,
                                             s->nSpan,     s->pPool->bInherited, s->pPool->backing};
                    });
}

bool SectionNameAt(dev_t dev, ino_t ino, uint64_t nOffset, char* pszName, size_t nChars) {
    return FindLive(
        [&](const Section* s) {
            // Offsets repeat from pool to pool, so the file's identity must match too.
            return s->pPool->dev == dev && s->pPool->ino == ino && s->nOffset == nOffset;
        },
        [&](const Section* s) {
            // Still counts as found; nChars - 1 would wrap around here.
            if (nChars == 0) return;
            std::strncpy(pszName, s->szName, nChars - 1);
            // strncpy leaves a cut name unterminated: with nChars 4, "abcde" becomes "abc".
            pszName[nChars - 1] = 0;
        });
}

int OpenPools() {
    int n = 0;
    ThePools().VisitPools([&](const Pool* pPools) {
        // Includes an empty pool kept waiting for its next section.
        for (const Pool* p = pPools; p != nullptr; p = p->pNext) ++n;
    });
    return n;
}

}  // namespace pool
}  // namespace os
}  // namespace kro
