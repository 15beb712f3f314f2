// Runs the benchmarks and prints, for every group, library time / raw time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the median stands for the case; without, the one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.benchmark_name();
            if (median) name = name.substr(0, name.size() - std::string("_median").size());
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string group = name.substr(0, slash);
            std::string side = name.substr(slash + 1);
            const size_t more = side.find('/');
            if (more != std::string::npos) {
                group += side.substr(more);
                side = side.substr(0, more);
            }
            // A median overrides the single repetitions it summarises.
            if (median || !m_medians[group].count(side)) m_times[group][side] = run.GetAdjustedRealTime();
            if (median) m_medians[group][side] = true;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %14s %14s %8s\n", "group", "library", "raw", "ratio");
        for (const auto& group : m_times) {
            auto lib = group.second.find("library");
            auto raw = group.second.find("raw");
            if (lib == group.second.end() || raw == group.second.end() || raw->second <= 0) continue;
            std::printf("%-48s %14.1f %14.1f %7.2fx\n", group.first.c_str(), lib->second,
                        raw->second, lib->second / raw->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_times;
    std::map<std::string, std::map<std::string, bool>> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
