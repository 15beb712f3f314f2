// Copies between a section's view and host memory: through the pool's
// descriptor (pread/pwrite) where the view has no page-table entries yet,
// each of which would cost a fault 4 KiB at a time, through the view
// otherwise. /proc/self/pagemap tells which.
#pragma once

#include <cstdint>

#include "platform/posix/section_pool.h"

namespace kro {
namespace os {
namespace pool {

// nBytes at byte nOffset of s, between pDest and pSrc (one of them in the
// view). bInto: into the section. A null s copies through the view.
void CopySection(const Section* s, uint64_t nOffset, uint8_t* pDest, const uint8_t* pSrc, uint64_t nBytes,
                 bool bInto);

// In a forked child: the parent's pagemap describes the parent.
void ForgetPagemap();

}  // namespace pool
}  // namespace os
}  // namespace kro
