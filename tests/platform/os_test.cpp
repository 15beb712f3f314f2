// The OS layer's observable contract, the same on both platforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "finish_within.h"
#include "library_state.h"
#include "platform/atomics.h"
#include "platform/fault.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace {

using namespace kro::os;

// Both ends of the size range, 0 and UINT64_MAX, have to answer a null address; a size in between
// comes back as zeroed memory that can be written up to its last byte.
TEST(Os, PagesAreZeroFilledAndZeroSizeFails) {
    EXPECT_EQ(ReservePages(0).value.pAddress, nullptr);
    auto* p = static_cast<uint8_t*>(ReservePages(100000).value.pAddress);
    ASSERT_NE(p, nullptr);
    // The step is shorter than a 4096-byte page, so the 101 reads, from byte 0 to byte 99700,
    // touch every page of the block.
    for (int i = 0; i < 100000; i += 997) EXPECT_EQ(p[i], 0);
    // 100000 is 24 pages of 4096 bytes and 1696 more, so this write lands in a last page that was
    // asked for only in part.
    p[99999] = 1;
    ReleasePages({p, 100000});
    // Rounding this size up to whole pages in 64 bits would wrap to 0, so a size check made only
    // after the rounding could miss it.
    EXPECT_EQ(ReservePages(UINT64_MAX).value.pAddress, nullptr);
}

TEST(Os, SectionKeepsItsBytesWhileUnmapped) {
    EXPECT_EQ(CreateSection(L"kro-test-empty", 0, true).value, nullptr);
    const uint64_t size = 3 * 65536;
    KroHandle section = CreateSection(L"kro-test-section", size, true).value;
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<uint8_t*>(MapView(section, size).value.pAddress);
    ASSERT_NE(view, nullptr);
    // A section created with true is committed before its bytes are touched; one created with
    // false, as in SectionOfATakenName, is written straight after MapView. Committing answers the
    // address it was given.
    ASSERT_EQ(CommitView({view, size}).value.pAddress, view);
    EXPECT_EQ(view[size - 1], 0);
    // The first and the last byte are marked, so that a view or flush covering less than the whole
    // size shows up after remapping.
    view[0] = 0x5A;
    view[size - 1] = 0xA5;
    ASSERT_TRUE(FlushView({view, size}));
    ASSERT_TRUE(UnmapView({view, size}));
    // Between UnmapView and this call only the section handle holds the bytes. The new view may
    // lie at another address, so the test compares contents and never the two pointers.
    auto* again = static_cast<uint8_t*>(MapView(section, size).value.pAddress);
    ASSERT_NE(again, nullptr);
    // The new view is committed again, and that must not clear what the first view wrote: the
    // marks are read only afterwards.
    ASSERT_EQ(CommitView({again, size}).value.pAddress, again);
    EXPECT_EQ(again[0], 0x5A);
    EXPECT_EQ(again[size - 1], 0xA5);
    EXPECT_TRUE(UnmapView({again, size}));
    EXPECT_TRUE(CloseSection(section));
}

// A mapping comes back with the bytes asked for, and giving it back as it
// came leaves nothing alive.
TEST(Os, MappingsCarryTheirSize) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    // The 100 bytes past a multiple of 64 KiB make rounding visible: 196708 bytes were asked for,
    // and a mapping that reported whole 4096-byte pages would say 200704.
    const uint64_t size = 3 * 65536 + 100;
    const Result<Mapping> pages = ReservePages(size);
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages.value.nBytes, size);
    const Result<KroHandle> section = CreateSection(L"kro-test-sized", size, true);
    ASSERT_TRUE(section);
    const Result<Mapping> view = MapView(section.value, size);
    ASSERT_TRUE(view);
    EXPECT_EQ(view.value.nBytes, size);
    const Result<Mapping> committed = CommitView(view.value);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed.value.pAddress, view.value.pAddress);
    EXPECT_EQ(committed.value.nBytes, size);
    // CommitView answered the same address and size as MapView, so both results describe one view
    // and it is unmapped once.
    EXPECT_TRUE(UnmapView(view.value));
    EXPECT_TRUE(CloseSection(section.value));
    ReleasePages(pages.value);
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// Every refusal answers the native code it failed with (POSIX, Win32).
struct Refusal {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* what;
    // A plain function pointer: the lambdas in the list convert to it only because they capture
    // nothing, so each case has to build what it needs inside its own body.
    Status (*call)();
    uint32_t posix;
    uint32_t win32;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in a failure,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class OsRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(OsRefusalTest, CarriesTheNativeCode) {
    const Refusal& c = GetParam();
    // Taken before the refused call and compared after it: a refusal must give back whatever it
    // had acquired on the way.
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    const Status status = c.call();
    EXPECT_FALSE(status);
#if defined(_WIN32)
    EXPECT_EQ(status.nError, c.win32);
#else
    EXPECT_EQ(status.nError, c.posix);
#endif
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

// A section whose view the fault seam refuses, closed again.
Status RefusedView(kro::fault::Op op) {
    const Result<KroHandle> section = CreateSection(L"kro-test-refused", 65536, true);
    if (!section) return Status{};
    Result<Mapping> view = MapView(section.value, 65536);
    // If the mapping itself fails, its own status is what the caller gets; otherwise the call
    // armed below overwrites it.
    Status refused = view.status;
    if (view) {
        // Armed only once the section and its view exist, so the refusal hits the one call under
        // test and not the preparation.
        kro::fault::FailNth(op, 1);
        if (op == kro::fault::Op::CommitView) refused = CommitView(view.value).status;
        if (op == kro::fault::Op::FlushView) refused = FlushView(view.value);
        // A refused commit or flush leaves the view with the caller, who still has to unmap it
        // before closing the section; otherwise the count of live objects in CarriesTheNativeCode
        // would differ.
        EXPECT_TRUE(UnmapView(view.value));
    }
    EXPECT_TRUE(CloseSection(section.value));
    return refused;
}

constexpr uint32_t kInvalid[2] = {22, 87};  // EINVAL, ERROR_INVALID_PARAMETER

// The last argument names each case by its what field, which gives names such as
// Calls/OsRefusalTest.CarriesTheNativeCode/NoPages. The two numbers of a case are the POSIX code
// first, then the Win32 one.
INSTANTIATE_TEST_SUITE_P(
    Calls, OsRefusalTest,
    ::testing::Values(
        Refusal{"NoPages", [] { return ReservePages(0).status; }, kInvalid[0], kInvalid[1]},
        Refusal{"EmptySection", [] { return CreateSection(L"kro-test-empty", 0, true).status; }, kInvalid[0],
                kInvalid[1]},
        Refusal{"NoSection", [] { return CloseSection(nullptr); }, 22, 6},  // ERROR_INVALID_HANDLE
        Refusal{"ViewOfNoSection", [] { return MapView(nullptr, 4096).status; }, kInvalid[0], kInvalid[1]},
        Refusal{"CommitNoView", [] { return CommitView({}).status; }, kInvalid[0], kInvalid[1]},
        Refusal{"FlushNoView", [] { return FlushView({}); }, kInvalid[0], kInvalid[1]},
        Refusal{"UnmapNoView", [] { return UnmapView({}); }, kInvalid[0], kInvalid[1]},
        Refusal{"FileWithoutPath", [] { return CreateFileForWrite(nullptr).status; }, kInvalid[0],
                kInvalid[1]},
        Refusal{"CommitNoFile", [] { return CommitFile(nullptr); }, 22, 6},
        Refusal{"MapFault",
                [] {
                    const Result<KroHandle> section = CreateSection(L"kro-test-refused", 65536, true);
                    // Comes after CreateSection, so that a real section is at hand and the refusal
                    // can only come from mapping it.
                    kro::fault::FailNth(kro::fault::Op::MapView, 1);
                    const Status refused = MapView(section.value, 65536).status;
                    EXPECT_TRUE(CloseSection(section.value));
                    return refused;
                },
                12, 8},  // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
        Refusal{"CommitFault", [] { return RefusedView(kro::fault::Op::CommitView); }, 12, 8},
        Refusal{"FlushFault", [] { return RefusedView(kro::fault::Op::FlushView); }, 5,
                29}),  // EIO, ERROR_WRITE_FAULT
    [](const auto& info) { return std::string(info.param.what); });

// Windows refuses a name that exists already, as another process could have
// made it to share the pixels; POSIX sections cannot be opened by name, so
// a second one of the same name is a section of its own.
TEST(Os, SectionOfATakenName) {
    const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
    // The process id keeps two runs of the tests on one machine apart; with a fixed name the first
    // creation could itself meet a taken name on Windows.
    const std::wstring name = L"kro-test-taken-" + std::to_wstring(ProcessId());
    const uint64_t size = 65536;
    KroHandle first = CreateSection(name.c_str(), size, false).value;
    ASSERT_NE(first, nullptr);
    const Result<KroHandle> taken = CreateSection(name.c_str(), size, false);
    KroHandle second = taken.value;
#if defined(_WIN32)
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(taken.status.nError, 183u);  // ERROR_ALREADY_EXISTS
#else
    ASSERT_NE(second, nullptr);
    auto* a = static_cast<uint8_t*>(MapView(first, size).value.pAddress);
    auto* b = static_cast<uint8_t*>(MapView(second, size).value.pAddress);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both views start out zeroed, so a 1 written through one and a 0 still read through the other
    // prove that the sections share no memory.
    a[0] = 1;
    EXPECT_EQ(b[0], 0);
    EXPECT_TRUE(UnmapView({a, size}));
    EXPECT_TRUE(UnmapView({b, size}));
    EXPECT_TRUE(CloseSection(second));
#endif
    EXPECT_TRUE(CloseSection(first));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

TEST(Os, DebuggerLinesArriveInOrder) {
    kro_test::LogCapture log;
    DebugOutputA("narrow first\n");
    DebugOutputW(L"wide second\n");
    DebugOutputA("narrow third\n");
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("narrow first", "wide second", "narrow third"));
}

TEST(Os, RecursiveLockAndCounters) {
    KroCriticalSection cs;
    InitLock(&cs);
    EnterLock(&cs);
    EnterLock(&cs);
    LeaveLock(&cs);
    LeaveLock(&cs);
    DeleteLock(&cs);
    int32_t n = 1;
    // Both operations answer the value after the change, not before it, and the counter is signed:
    // the decrements run 1, 0 and on to -1 without stopping at zero.
    EXPECT_EQ(kro::AtomicIncrement(&n), 2);
    EXPECT_EQ(kro::AtomicDecrement(&n), 1);
    EXPECT_EQ(kro::AtomicDecrement(&n), 0);
    EXPECT_EQ(kro::AtomicDecrement(&n), -1);
}

// The holder may enter again, and only its last Leave frees the lock; no
// other thread gets it meanwhile, not even by TryEnterLock.
TEST(Os, RecursiveLockBelongsToItsHolderUntilTheLastLeave) {
    KroCriticalSection cs;
    InitLock(&cs);
    // The attempt needs a thread of its own, since the holder would simply enter again. A
    // successful attempt enters twice and leaves twice, so the probe hands the lock back free, and
    // Join makes got ready to read.
    auto otherThreadGetsIt = [&] {
        bool got = false;
        kro_test::BoundedThread([&] {
            got = TryEnterLock(&cs);
            if (got) {
                EXPECT_TRUE(TryEnterLock(&cs)) << "the holder enters again";
                LeaveLock(&cs);
                LeaveLock(&cs);
            }
        }).Join("the other thread");
        return got;
    };
    EnterLock(&cs);
    // The holder is now two levels deep. The first LeaveLock below brings it to one, where the
    // other thread must still fail, and the second to none, where it must succeed.
    EXPECT_TRUE(TryEnterLock(&cs));
    EXPECT_FALSE(otherThreadGetsIt());
    LeaveLock(&cs);
    EXPECT_FALSE(otherThreadGetsIt()) << "free after the first of two Leaves";
    LeaveLock(&cs);
    EXPECT_TRUE(otherThreadGetsIt());
    EXPECT_TRUE(TryEnterLock(&cs));
    LeaveLock(&cs);
    DeleteLock(&cs);
}

// Threads that enter (nested, or by TryEnterLock) at once never overlap:
// plain counters under the lock add up. The same for the library's own Mutex,
// ready in static storage without any initialisation.
kro::os::Mutex g_staticMutex;

TEST(Os, LocksExcludeEachOtherUnderContention) {
    constexpr int kThreads = 4, kRounds = 20000;
    KroCriticalSection cs;
    InitLock(&cs);
    long underLock = 0, underMutex = 0;
    std::vector<kro_test::BoundedThread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Only thread 0 takes this path, on its even rounds: 10000 of the 80000 outer
                // entries come through TryEnterLock and compete with blocking ones.
                if (t == 0 && i % 2 == 0) {
                    while (!TryEnterLock(&cs)) std::this_thread::yield();
                } else {
                    EnterLock(&cs);
                }
                // The second entry puts the increment at depth two. Both Leaves must follow before
                // the Mutex is taken, so no thread holds the two locks at once.
                EnterLock(&cs);
                ++underLock;
                LeaveLock(&cs);
                LeaveLock(&cs);
                kro::os::MutexGuard guard(g_staticMutex);
                ++underMutex;
            }
        });
    kro_test::JoinAll(threads, "threads entering one lock");
    EXPECT_EQ(underLock, long{kThreads} * kRounds);
    EXPECT_EQ(underMutex, long{kThreads} * kRounds);
    DeleteLock(&cs);
    EXPECT_TRUE(g_staticMutex.TryLock());
    kro_test::BoundedThread([] {
        EXPECT_FALSE(g_staticMutex.TryLock()) << "held by another thread";
    }).Join("the other thread");
    g_staticMutex.Unlock();
}

// Every width the library shares between threads: a failed exchange hands
// back what it found, a successful one stores, exchange answers the old value.
template <typename T>
void ExpectExchanges(T a, T b) {
    T value = a;
    // Starts out wrong on purpose. With a = -7 and b = 1 << 30 the first exchange fails and puts
    // -7 into expected, and the second one succeeds with that value, as a retry loop relies on.
    // The two arguments must differ.
    T expected = b;
    EXPECT_FALSE(kro::AtomicCompareExchange(&value, &expected, b));
    EXPECT_EQ(expected, a);
    EXPECT_EQ(value, a);
    EXPECT_TRUE(kro::AtomicCompareExchange(&value, &expected, b));
    EXPECT_EQ(kro::LoadAcquire(&value), b);
    EXPECT_EQ(kro::AtomicExchange(&value, a), b);
    EXPECT_EQ(kro::AtomicLoad(&value), a);
    kro::StoreRelease(&value, b);
    EXPECT_EQ(kro::LoadRelaxed(&value), b);
}

TEST(Os, AtomicsOfEveryWidth) {
    ExpectExchanges<bool>(false, true);
    ExpectExchanges<int32_t>(-7, 1 << 30);
    // The low 32 bits of 1 << 40 are all zero, so an operation that handled only half of the value
    // would be noticed.
    ExpectExchanges<uint64_t>(1, uint64_t{1} << 40);
    static int anchor[2];
    ExpectExchanges<int*>(&anchor[0], &anchor[1]);
    int64_t big = int64_t{1} << 40;
    // AtomicAdd answers the new value, and taking 5 from 1 << 40 has to borrow across the 32-bit
    // boundary.
    EXPECT_EQ(kro::AtomicAdd(&big, int64_t{-5}), (int64_t{1} << 40) - 5);
}

// Each increment hands out a value of its own: together the threads see
// every value from 1 to their total exactly once.
TEST(Os, CountersHandOutEveryValueOnceBetweenThreads) {
    int32_t n = 0;
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::vector<std::vector<int32_t>> seen(kThreads);
    std::vector<kro_test::BoundedThread> threads;
    // The reference to seen[t] is bound while the loop creates the lambda, so a thread never reads
    // the loop's t; seen must not be resized while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&n, &mine = seen[t]] {
            mine.reserve(kEach);
            for (int i = 0; i < kEach; ++i) mine.push_back(kro::AtomicIncrement(&n));
        });
    kro_test::JoinAll(threads, "the threads");
    std::vector<int32_t> all;
    for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
    // The order between threads is arbitrary, so the values are sorted first. Had two threads both
    // received 5, the list would read 4, 5, 5, 7 where 4, 5, 6, 7 is expected.
    std::sort(all.begin(), all.end());
    std::vector<int32_t> expected(kThreads * kEach);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i + 1);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(kro::LoadRelaxed(&n), kThreads * kEach);
}

TEST(Os, ClockAndIdentity) {
    const uint32_t t0 = TickCount();
    const uint32_t t1 = TickCount();
    // The unsigned difference stays right when the tick count wraps between the two reads: from
    // 0xFFFFFFF0 to 0x10 it is 32.
    EXPECT_LE(static_cast<uint32_t>(t1 - t0), 1000u);
    EXPECT_NE(ProcessId(), 0u);
    EXPECT_NE(ThreadId(), 0u);
    // -1 lies outside every range checked below, so a field that LocalClock left unwritten fails
    // the test. Seconds may reach 60, for a leap second.
    int h = -1, m = -1, s = -1;
    LocalClock(&h, &m, &s);
    EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 61);
}

}  // namespace

namespace {

// 32 TiB, more than any test machine can back, and a little more than this
// one's commit limit (Wine grants paging-file sections of any size unless
// the layer checks): nothing may commit either.
TEST(Os, NothingCommitsBeyondWhatTheSystemCanBack) {
    // The cap of 1 << 44 keeps the sum from wrapping if the limit is near UINT64_MAX. A limit of
    // 64 GiB gives a request of 65 GiB; one above 16 TiB gives 16 TiB and 1 GiB.
    const uint64_t kBeyondLimit = std::min<uint64_t>(kro::os::HeapLimit(), 1ull << 44) + (1ull << 30);
    for (const uint64_t size : {uint64_t{1} << 45, kBeyondLimit}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(kro::os::ReservePages(size).value.pAddress, nullptr);
        EXPECT_EQ(kro::os::CreateSection(L"kro-test-committed-huge", size, false).value, nullptr);
        // Merely reserving this much may succeed, and so may mapping it; the refusal is then due
        // at CommitView at the latest.
        KroHandle section = kro::os::CreateSection(L"kro-test-reserved-huge", size, true).value;
        if (section == nullptr) continue;  // refused at once: just as good
        void* view = kro::os::MapView(section, size).value.pAddress;
        if (view != nullptr) {
            EXPECT_EQ(kro::os::CommitView({view, size}).value.pAddress, nullptr);
            // The failed commit did not consume the view, so it is unmapped by the address MapView
            // gave, not by the null one CommitView answered.
            EXPECT_TRUE(kro::os::UnmapView({view, size}));
        }
        EXPECT_TRUE(kro::os::CloseSection(section));
    }
}

}  // namespace
