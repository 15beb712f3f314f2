/*
 * Puts the library's settings, log state and fault seam into one fixed state before and after each
 * LibraryTest test, so that what one test leaves behind can't reach the next. The live-object
 * snapshot is separate from that reset: a test takes one before and one after its work and
 * compares the two.
 */
#include "library_state.h"

#include <cstring>

#include "allocator/library_settings.h"
#include "diagnostics/log_state.h"
#include "diagnostics/trace_sink.h"
#include "finish_within.h"
#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/os.h"

namespace kro_test {

void ResetLibraryState() {
    kro::AtomicStore(&kro::g_Settings.m_bEnableChunkAllocate, false);
    auto& s = kro::g_LogState;
    // A sink left installed is removed on a thread of its own: a removal that
    // waits for calls that never end fails the test within seconds.
    if (kro::LoadAcquire(&s.m_pTraceSink) != nullptr || kro::LoadAcquire(&s.m_bTraceSinkSet))
        BoundedThread([] { kro::InstallTraceSink(nullptr); }).Join("removing the trace sink a test left");
    kro::AtomicStore(&s.m_bDumpMsg, false);
    std::memset(s.m_szTagW, 0, sizeof(s.m_szTagW));
    std::memset(s.m_szTagA, 0, sizeof(s.m_szTagA));
    kro::fault::Reset();
}

void LibraryTest::SetUp() { ResetLibraryState(); }
void LibraryTest::TearDown() { ResetLibraryState(); }

// The five figures are read one after another, not in one step, so a thread still mapping or
// freeing meanwhile can make two snapshots differ without a leak.
LiveObjects LiveObjects::Now() {
    using kro::fault::Live;
    return LiveObjects{kro::fault::LiveCount(Live::Pages), kro::fault::LiveCount(Live::Sections),
                       kro::fault::LiveCount(Live::Views), kro::fault::LiveCount(Live::Files),
                       kro::os::CommittedBytes()};
}

std::ostream& operator<<(std::ostream& os, const LiveObjects& live) {
    return os << "{pages " << live.pages << ", sections " << live.sections << ", views " << live.views
              << ", files " << live.files << ", committed " << live.committed << "}";
}

}  // namespace kro_test
