// Sections in the huge pages the system has reserved (vm.nr_hugepages): a
// pool of them is a hugetlb memfd. Used while free reserved pages can hold
// a section, silently not otherwise, never a failure because of them; they
// never leave memory, so they count against the same budget as shared
// memory. KRO_HUGE_PAGES=0 turns them off.
#pragma once

#include <cstdint>

#include "platform/posix/section_backing.h"

namespace kro {
namespace os {
namespace huge {

constexpr uint64_t kHugePage = 2ull << 20;

// Whether a section of nSpan bytes (whole pages) goes to huge pages now:
// not turned off, large enough that rounding it up to whole huge pages
// wastes little, and enough free reserved pages for it. False once after
// NoteShortage on this thread, so that the retry takes small pages.
bool Wanted(uint64_t nSpan);
// A creation in huge pages failed (no pool, or its pages could not be
// taken): the next Wanted on this thread answers false.
void NoteShortage();
// The span of a huge-page section: whole huge pages.
inline uint64_t Span(uint64_t nSpan) { return (nSpan + kHugePage - 1) / kHugePage * kHugePage; }
// The length a view of nBytes of a pool of that backing occupies: a
// hugetlb mapping is whole huge pages, and munmap refuses less.
inline uint64_t ViewLength(pool::Backing backing, uint64_t nBytes) {
    return backing == pool::Backing::Huge ? Span(nBytes) : nBytes;
}
// A new hugetlb memfd of 2 MiB pages, or -1 with errno.
int OpenPool();

#if defined(KRO_FAULT_INJECTION)
// Test builds: the next Wanted reads the system's counts again.
void ForgetCounts();
#endif

}  // namespace huge
}  // namespace os
}  // namespace kro
