// Runs the benchmarks through the display reporter the command line asks for
// (--benchmark_format, --benchmark_color) and then prints, for every group,
// the ratio of each side to the sides it is measured against.
//
// A case is named "Group/side[/arguments]". The library is measured against
// the raw primitive ("raw"), the best the raw primitives reach for the same
// pages ("floor"), a plain memcpy of the same bytes ("memcpy") and the peer
// ("gegl"); the floor and the peer against the raw sides. bench/report.py
// reads the same names from the JSON output.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::pair<const char*, const char*> kComparisons[] = {
    {"library", "raw"},  {"library", "floor"}, {"library", "memcpy"}, {"library", "gegl"},
    {"floor", "memcpy"}, {"gegl", "raw"},      {"gegl", "memcpy"},
};

std::string Seconds(double s) {
    static const struct {
        double scale;
        const char* unit;
    } units[] = {{1e-9, "ns"}, {1e-6, "us"}, {1e-3, "ms"}, {1.0, "s"}};
    int i = 0;
    while (i < 3 && std::fabs(s) >= units[i + 1].scale) ++i;
    char text[32];
    std::snprintf(text, sizeof(text), "%.4g %s", s / units[i].scale, units[i].unit);
    return text;
}

double ToSeconds(double t, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return t * 1e-9;
        case benchmark::kMicrosecond: return t * 1e-6;
        case benchmark::kMillisecond: return t * 1e-3;
        default: return t;
    }
}

class RatioReporter : public benchmark::BenchmarkReporter {
public:
    RatioReporter(benchmark::BenchmarkReporter* display, bool console)
        : m_display(display), m_console(console) {}

    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        m_display->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the median stands for the case; without, the one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.benchmark_name();
            if (median) name = name.substr(0, name.size() - std::string("_median").size());
            const std::string realTime = "/real_time";
            if (name.size() > realTime.size() && name.compare(name.size() - realTime.size(), realTime.size(), realTime) == 0)
                name.resize(name.size() - realTime.size());
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string group = name.substr(0, slash);
            std::string side = name.substr(slash + 1);
            const size_t more = side.find('/');
            if (more != std::string::npos) {
                group += side.substr(more);
                side = side.substr(0, more);
            }
            if (m_times.find(group) == m_times.end()) m_order.push_back(group);
            // A median overrides the single repetitions it summarises.
            auto& medians = m_medians[group];
            if (median || !medians.count(side))
                m_times[group][side] = ToSeconds(run.GetAdjustedRealTime(), run.time_unit);
            if (median) medians[side] = true;
        }
    }

    void Finalize() override {
        m_display->Finalize();
        // Machine-readable output stays parseable: the table goes beside it.
        std::ostream& out = m_console ? m_display->GetOutputStream() : m_display->GetErrorStream();
        char line[256];
        std::snprintf(line, sizeof(line), "\n%-44s %-8s %12s %-8s %12s %8s\n", "group", "side",
                      "real time", "beside", "real time", "ratio");
        out << line;
        for (const std::string& group : m_order) {
            const auto& sides = m_times[group];
            for (const auto& comparison : kComparisons) {
                auto a = sides.find(comparison.first);
                auto b = sides.find(comparison.second);
                if (a == sides.end() || b == sides.end() || b->second <= 0) continue;
                std::snprintf(line, sizeof(line), "%-44s %-8s %12s %-8s %12s %7.2fx\n", group.c_str(),
                              comparison.first, Seconds(a->second).c_str(), comparison.second,
                              Seconds(b->second).c_str(), a->second / b->second);
                out << line;
            }
        }
        out.flush();
    }

private:
    benchmark::BenchmarkReporter* m_display;
    bool m_console;
    std::vector<std::string> m_order;
    std::map<std::string, std::map<std::string, double>> m_times;
    std::map<std::string, std::map<std::string, bool>> m_medians;
};

// Whether the display is the console table; Initialize consumes the flag.
bool ConsoleFormat(int argc, char** argv) {
    bool console = true;
    const std::string flag = "--benchmark_format=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, flag.size(), flag) == 0) console = arg.substr(flag.size()) == "console";
    }
    return console;
}

}  // namespace

int main(int argc, char** argv) {
    const bool console = ConsoleFormat(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(benchmark::CreateDefaultDisplayReporter(), console);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
