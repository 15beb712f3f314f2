// A debug line with messages on, to standard error when the host has it on
// a regular file (its own log), against the raw primitive: the same text
// formatted and written to descriptor 2 with one write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/log.h"
#include "diagnostics/log_state.h"
#include "platform/atomics.h"

namespace {

// Descriptor 2 on a fresh, unlinked file for the run, the host's own put back after.
class StandardErrorOnAFile {
public:
    StandardErrorOnAFile() : m_saved(dup(2)) {
        char path[] = "/tmp/kro-bench-stderr-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        unlink(path);
        m_ok = dup2(fd, 2) == 2;
        close(fd);
    }
    ~StandardErrorOnAFile() {
        if (m_saved >= 0) dup2(m_saved, 2);
        if (m_saved >= 0) close(m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    int m_saved;
    bool m_ok = false;
};

void BM_DebugLine_library(benchmark::State& state) {
    unsetenv("KRO_DEBUG_OUTPUT");
    StandardErrorOnAFile file;
    if (!file.Ok()) {
        state.SkipWithError("no file for standard error");
        return;
    }
    kro::StoreRelaxed(&kro::g_LogState.m_bDumpMsg, true);
    for (auto _ : state) kro::LogMessageA("m_lRefCount=%03d", 5);
    kro::StoreRelaxed(&kro::g_LogState.m_bDumpMsg, false);
    state.SetLabel("LogMessageA, standard error a regular file");
}

void BM_DebugLine_raw(benchmark::State& state) {
    StandardErrorOnAFile file;
    if (!file.Ok()) {
        state.SkipWithError("no file for standard error");
        return;
    }
    for (auto _ : state) {
        char line[1024];
        const int n = std::snprintf(line, sizeof(line), "m_lRefCount=%03d\n", 5);
        benchmark::DoNotOptimize(write(2, line, static_cast<size_t>(n)));
    }
    state.SetLabel("snprintf + write(2)");
}

}  // namespace

BENCHMARK(BM_DebugLine_library)->Name("DebugLineToFile/library");
BENCHMARK(BM_DebugLine_raw)->Name("DebugLineToFile/raw");
