// The MSVC half of platform/atomics.h, compiled by clang's MSVC target and
// run under Wine: every operation at every width, then counters and an
// exchange-built lock shared between threads. Exits with 0 when all held.
#include "platform/atomics.h"
#include "runtime.h"

#if !defined(KRO_ATOMICS_MSVC)
#error "this program checks the MSVC half"
#endif

namespace {

// The two values must differ. Each check relies on the value the step before left in x, and the
// failing exchange needs a stored value that is not b.
template <typename T>
void EveryOperation(T a, T b) {
    T x = a;
    CHECK(kro::LoadRelaxed(&x) == a);
    kro::StoreRelaxed(&x, b);
    CHECK(x == b);
    CHECK(kro::LoadAcquire(&x) == b);
    kro::StoreRelease(&x, a);
    CHECK(kro::AtomicLoad(&x) == a);
    kro::AtomicStore(&x, b);
    CHECK(x == b);
    CHECK(kro::AtomicExchange(&x, a) == b);
    CHECK(x == a);
    // x holds a, so the first exchange must fail and write a into expected. The second then
    // succeeds without expected being set again.
    T expected = b;
    CHECK(!kro::AtomicCompareExchange(&x, &expected, b));
    CHECK(expected == a);  // the value found
    CHECK(x == a);
    CHECK(kro::AtomicCompareExchange(&x, &expected, b));
    CHECK(x == b);
}

// The add operations return the new value, not the old one. From 0xFFFFFFFE the unsigned run goes
// 3, 4, 3 and back to 0xFFFFFFFE.
template <typename T>
void Counter(T start) {
    T x = start;
    CHECK(kro::AtomicAdd(&x, T{5}) == static_cast<T>(start + 5));
    CHECK(kro::AtomicIncrement(&x) == static_cast<T>(start + 6));
    CHECK(kro::AtomicDecrement(&x) == static_cast<T>(start + 5));
    CHECK(kro::AtomicAdd(&x, static_cast<T>(-5)) == start);
}

constexpr int kRounds = 200000;
// long has 32 bits on this target, so the two counters cover both widths.
long g_counter32 = 0;
long long g_counter64 = 0;
int g_lock = 0;
long long g_guarded = 0;  // changed only under g_lock

DWORD __stdcall Worker(void*) {
    for (int i = 0; i < kRounds; ++i) {
        kro::AtomicIncrement(&g_counter32);
        kro::AtomicAdd(&g_counter64, 2ll);
        // A failed exchange overwrites free with the 1 it found. Without the reset, the next try
        // would expect 1 and succeed on a lock that is held.
        int free = 0;
        while (!kro::AtomicCompareExchange(&g_lock, &free, 1)) free = 0;
        // A separate load and store would lose updates between threads, so a correct total shows
        // that the lock excludes.
        kro::StoreRelaxed(&g_guarded, kro::LoadRelaxed(&g_guarded) + 1);
        // Release order publishes the new g_guarded to the next thread that takes the lock.
        kro::StoreRelease(&g_lock, 0);
    }
    return 0;
}

}  // namespace

int HostMain() {
    EveryOperation<bool>(false, true);
    EveryOperation<unsigned char>(0x12, 0xFE);
    EveryOperation<int>(-7, 0x7FFFFFFF);
    EveryOperation<unsigned int>(1u, 0xFFFFFFFFu);
    EveryOperation<long long>(-1ll, 0x123456789ABCDEFll);
    EveryOperation<unsigned long long>(0ull, 0xFFFFFFFF00000001ull);
    int a = 0, b = 0;
    EveryOperation<int*>(&a, &b);
    EveryOperation<int*>(nullptr, &a);
    Counter<int>(-3);
    Counter<unsigned int>(0xFFFFFFFEu);  // wraps
    Counter<long>(1000);
    // Adding 6 ends at 0x7FFFFFFFFFFFFFF6, short of signed overflow.
    Counter<long long>(0x7FFFFFFFFFFFFFF0ll);
    Counter<unsigned long long>(0);

    HANDLE threads[4];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
        REQUIRE(t != nullptr);
    }
    // The plain reads below need every worker finished.
    for (HANDLE t : threads) {
        WaitForSingleObject(t, kInfinite);
        CloseHandle(t);
    }
    CHECK_EQ(g_counter32, 4 * kRounds);
    CHECK_EQ(g_counter64, 8ll * kRounds);
    CHECK_EQ(g_guarded, 4ll * kRounds);

    if (host::g_failures != 0) {
        host::PrintNumber(host::g_failures);
        host::Print(" check(s) failed\n");
        return 1;
    }
    host::Print("atomics, MSVC half: every operation held\n");
    return 0;
}
