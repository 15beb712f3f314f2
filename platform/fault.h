// The fault-injection seam of test builds: make the Nth call of one kind of
// OS operation or heap allocation fail, and count what is still alive.
// The shipped library is compiled without KRO_FAULT_INJECTION and has none
// of it: KRO_INJECT_FAULT is then the constant false.
#pragma once

#include <cstdint>

namespace kro {
namespace fault {

enum class Op : int {
    Heap,         // the library's non-throwing heap allocations
    Pages,        // ReservePages
    Section,      // CreateSection
    MapView,      // MapView
    CommitView,   // CommitView
    FlushView,    // FlushView
    UnmapView,    // UnmapView
    File,         // CreateFileForWrite
    Count
};

// What is alive now, counted by the OS layer in test builds.
enum class Live : int { Pages, Sections, Views, Files, Count };

#if defined(KRO_FAULT_INJECTION)
// The nth call of op from now fails (1 = the next one); 0 disarms.
void FailNth(Op op, int n);
// Every call of op fails while set.
void FailAlways(Op op, bool bFail);
// How many calls of op were made since the last Reset.
int Calls(Op op);
int64_t LiveCount(Live what);
void Reset();

bool ShouldFail(Op op);
void Track(Live what, int delta);
#define KRO_INJECT_FAULT(op) (::kro::fault::ShouldFail(op))
#define KRO_TRACK(what, delta) (::kro::fault::Track((what), (delta)))
#else
#define KRO_INJECT_FAULT(op) false
#define KRO_TRACK(what, delta) ((void)0)
#endif

}  // namespace fault
}  // namespace kro
