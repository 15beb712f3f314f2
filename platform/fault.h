// The fault-injection seam of test builds: make the Nth call of one kind of
// OS operation or heap allocation fail, and count what is still alive.
// The shipped library is compiled without KRO_FAULT_INJECTION and has none
// of it: KRO_INJECT_FAULT is then the constant false.
#pragma once

#include <cstdint>

namespace kro {
namespace fault {

enum class Op : int {
    Heap,           // the library's non-throwing heap allocations
    Pages,          // ReservePages
    Section,        // CreateSection
    MapView,        // MapView
    CommitView,     // CommitView
    FlushView,      // FlushView
    UnmapView,      // UnmapView
    File,           // CreateFileForWrite
    PunchHole,      // POSIX: freeing a closed section's range with fallocate
    RemovePages,    // POSIX: freeing it through a mapping (MADV_REMOVE) instead
    ReserveBlocks,  // POSIX: reserving a disk-backed section's blocks
    PrivateRemap,   // POSIX: a forked child's view remapped copy-on-write
    SharedMemory,   // POSIX: memfd_create for a memory pool (refused as EPERM)
    TempFile,       // POSIX: an O_TMPFILE disk pool (refused as EPERM)
    UnnamedFile,    // POSIX: a dump's file made without a name; failing it names one
    PipeNoWait,     // POSIX: a debug line's RWF_NOWAIT write to a pipe, refused as by older kernels
    Count
};

// What is alive now, counted by the OS layer in test builds: how many and
// how many bytes. ReserveOnlySections are the sections among Sections that
// were created with their pages reserved only.
enum class Live : int { Pages, Sections, Views, Files, ReserveOnlySections, Count };

#if defined(KRO_FAULT_INJECTION)
// The nth call of op from now fails (1 = the next one); 0 disarms.
void FailNth(Op op, int n);
// Every call of op fails while set.
void FailAlways(Op op, bool bFail);
// How many calls of op were made since the last Reset.
int Calls(Op op);
int64_t LiveCount(Live what);
int64_t LiveBytes(Live what);
void Reset();
// Added to every tick count from now on (0 restores the real clock), so that
// a test can run the real, moving clock across its 32-bit wrap. Reset
// restores the real clock.
void OffsetTickCount(uint32_t dwOffset);
uint32_t TickOffset();

bool ShouldFail(Op op);
// delta is +1 when an object of nBytes comes to life, -1 when it goes.
void Track(Live what, int delta, uint64_t nBytes);
// A section is closed by its handle alone, so the seam keeps its size and
// flag by handle from its creation (+1) to its closing (-1, whose size and
// flag are ignored).
void TrackSection(const void* hSection, int delta, uint64_t nBytes, bool bReserveOnly);
#define KRO_INJECT_FAULT(op) (::kro::fault::ShouldFail(op))
#define KRO_TRACK(what, delta, bytes) (::kro::fault::Track((what), (delta), (bytes)))
#define KRO_TRACK_SECTION(handle, delta, bytes, reserveOnly) \
    (::kro::fault::TrackSection((handle), (delta), (bytes), (reserveOnly)))
#define KRO_TICK_OFFSET() (::kro::fault::TickOffset())
#else
#define KRO_INJECT_FAULT(op) false
#define KRO_TRACK(what, delta, bytes) ((void)0)
#define KRO_TRACK_SECTION(handle, delta, bytes, reserveOnly) ((void)0)
#define KRO_TICK_OFFSET() 0u
#endif

}  // namespace fault
}  // namespace kro
