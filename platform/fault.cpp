#include "fault.h"

#include <atomic>

namespace kro {
namespace fault {
namespace {

constexpr int kOps = static_cast<int>(Op::Count);
std::atomic<int> g_failAt[kOps];
std::atomic<bool> g_failAlways[kOps];
std::atomic<int> g_calls[kOps];
std::atomic<int64_t> g_live[static_cast<int>(Live::Count)];

}  // namespace

void FailNth(Op op, int n) {
    const int i = static_cast<int>(op);
    g_failAt[i].store(n > 0 ? g_calls[i].load() + n : 0);
}

void FailAlways(Op op, bool bFail) { g_failAlways[static_cast<int>(op)].store(bFail); }

int Calls(Op op) { return g_calls[static_cast<int>(op)].load(); }

int64_t LiveCount(Live what) { return g_live[static_cast<int>(what)].load(); }

void Reset() {
    for (int i = 0; i < kOps; ++i) {
        g_failAt[i].store(0);
        g_failAlways[i].store(false);
        g_calls[i].store(0);
    }
}

bool ShouldFail(Op op) {
    const int i = static_cast<int>(op);
    const int call = g_calls[i].fetch_add(1) + 1;
    if (g_failAlways[i].load()) return true;
    const int at = g_failAt[i].load();
    return at != 0 && call == at;
}

void Track(Live what, int delta) { g_live[static_cast<int>(what)].fetch_add(delta); }

}  // namespace fault
}  // namespace kro
