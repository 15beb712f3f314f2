// Runs the benchmarks in rounds and prints, for every group, the ratio of
// each side to the sides it is measured against.
//
// A case is named "Group/side[/arguments]". The library is measured against
// the raw primitive ("raw"), the best the raw primitives reach for the same
// pages ("floor": the fastest of the "floor_*" candidates in each round), a
// plain memcpy of the same bytes ("memcpy"), the peer ("gegl") and, for the
// threaded cases, one thread doing a thread's share ("single").
//
// Each group runs --kro_rounds times (5 unless told), its sides one after
// the other in every round, so that each ratio is taken between runs seconds
// apart; a group's ratio is the median of its rounds' ratios, its times the
// medians of its rounds' times. --benchmark_out writes every round's runs as
// Google Benchmark's JSON, in the order run; bench/report.py pairs them the
// same way.
//
// Beside the JSON, <out>.load gets one line per group: the load average
// before and after it and the share of its CPUs other processes took
// (machine_load.h), so that the report can mark a group run on a busy
// machine.
//
// --kro_child=NAME runs a child scenario (child_scenario.h) in place of the
// benchmarks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_scenario.h"
#include "chunk_switch.h"
#include "machine_load.h"

namespace {

constexpr std::pair<const char*, const char*> kComparisons[] = {
    {"library", "raw"},  {"library", "floor"},  {"library", "memcpy"},
    {"library", "gegl"}, {"library", "single"}, {"raw", "memcpy"},
    {"floor", "memcpy"}, {"gegl", "raw"},       {"gegl", "memcpy"},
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

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A run name without its timing suffix, split into group and side.
bool SplitName(std::string name, std::string* group, std::string* side) {
    // How a case is timed is not what it measures.
    for (const char* segment : {"/real_time", "/manual_time", "/process_time"}) {
        const std::string s = segment;
        for (size_t at; (at = name.find(s)) != std::string::npos &&
                        (at + s.size() == name.size() || name[at + s.size()] == '/');)
            name.erase(at, s.size());
    }
    // A fixed iteration or repetition count is how a case runs, not what it measures.
    for (const char* segment : {"/iterations:", "/repeats:"}) {
        const size_t at = name.find(segment);
        if (at == std::string::npos) continue;
        const size_t end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return false;
    *group = name.substr(0, slash);
    *side = name.substr(slash + 1);
    const size_t more = side->find('/');
    if (more != std::string::npos) {
        *group += side->substr(more);
        side->resize(more);
    }
    return true;
}

// A regular expression that matches exactly the cases named.
std::string ExactFilter(const std::vector<std::string>& names) {
    std::string filter = "^(";
    for (const std::string& name : names) {
        if (filter.size() > 2) filter += '|';
        for (char c : name) {
            if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) filter += '\\';
            filter += c;
        }
    }
    return filter + ")$";
}

// Forwards every round to the display and the JSON file as one run: the
// context once, the end once. Keeps every round's time of every side.
class RoundsReporter : public benchmark::BenchmarkReporter {
public:
    RoundsReporter(benchmark::BenchmarkReporter* display, benchmark::BenchmarkReporter* file, bool console)
        : m_display(display), m_file(file), m_console(console) {}

    bool ReportContext(const Context& context) override {
        if (m_started) return true;
        m_started = true;
        if (m_file != nullptr) m_file->ReportContext(context);
        return m_display->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        m_display->ReportRuns(runs);
        if (m_file != nullptr) m_file->ReportRuns(runs);
        // A case repeated within a round stands for the median of its repetitions.
        bool median = false;
        for (const Run& run : runs)
            median = median || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median");
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (median ? run.run_type != Run::RT_Aggregate || run.aggregate_name != "median"
                       : run.run_type != Run::RT_Iteration)
                continue;
            std::string group, side;
            if (!SplitName(run.run_name.str(), &group, &side)) continue;
            if (m_times.find(group) == m_times.end()) m_order.push_back(group);
            m_times[group][side].push_back(ToSeconds(run.GetAdjustedRealTime(), run.time_unit));
        }
    }

    void Finalize() override {}

    void End() {
        m_display->Finalize();
        if (m_file != nullptr) m_file->Finalize();
        // Machine-readable output stays parseable: the table goes beside it.
        std::ostream& out = m_console ? m_display->GetOutputStream() : m_display->GetErrorStream();
        char line[320];
        std::snprintf(line, sizeof(line), "\n%-44s %-8s %12s %-8s %12s %8s %s\n", "group", "side",
                      "real time", "beside", "real time", "ratio",
                      "(median of rounds; floor: best candidate)");
        out << line;
        for (const std::string& group : m_order) {
            auto sides = m_times[group];
            AddFloor(&sides);
            for (const auto& comparison : kComparisons) {
                auto a = sides.find(comparison.first);
                auto b = sides.find(comparison.second);
                if (a == sides.end() || b == sides.end()) continue;
                const size_t n = std::min(a->second.size(), b->second.size());
                std::vector<double> ratios;
                for (size_t i = 0; i < n; ++i)
                    if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
                if (ratios.empty()) continue;
                std::snprintf(line, sizeof(line), "%-44s %-8s %12s %-8s %12s %7.2fx  (%zu rounds)\n",
                              group.c_str(), comparison.first, Seconds(Median(a->second)).c_str(),
                              comparison.second, Seconds(Median(b->second)).c_str(), Median(ratios),
                              ratios.size());
                out << line;
            }
        }
        out.flush();
    }

private:
    using Sides = std::map<std::string, std::vector<double>>;

    // The floor of each round: the fastest of its candidates in that round.
    static void AddFloor(Sides* sides) {
        std::vector<double> best;
        for (const auto& side : *sides) {
            if (side.first.compare(0, 6, "floor_") != 0) continue;
            if (best.empty()) best.assign(side.second.size(), HUGE_VAL);
            for (size_t i = 0; i < std::min(best.size(), side.second.size()); ++i)
                best[i] = std::min(best[i], side.second[i]);
        }
        if (!best.empty()) (*sides)["floor"] = best;
    }

    benchmark::BenchmarkReporter* m_display;
    benchmark::BenchmarkReporter* m_file;
    bool m_console;
    bool m_started = false;
    std::vector<std::string> m_order;
    std::map<std::string, Sides> m_times;
};

// The value of --name=value, removed from the arguments; `fallback` without it.
std::string TakeFlag(int* argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string flag = "--" + name + "=";
    std::string value = fallback;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, flag.size(), flag) == 0)
            value = arg.substr(flag.size());
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return value;
}

// Every group this binary's filter selects, in the order registered, with
// the names of its cases selected: the binary lists its own cases.
std::vector<std::pair<std::string, std::vector<std::string>>> Groups(const std::string& filter) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return groups;
    self[n] = '\0';
    std::string command = std::string("'") + self + "' --benchmark_list_tests=true";
    if (!filter.empty()) command += " '--benchmark_filter=" + filter + "'";
    FILE* list = popen(command.c_str(), "r");
    if (list == nullptr) return groups;
    char line[1024];
    while (std::fgets(line, sizeof(line), list) != nullptr) {
        std::string name = line, group, side;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!SplitName(name, &group, &side)) continue;
        auto found =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
        if (found == groups.end()) found = groups.insert(groups.end(), {group, {}});
        found->second.push_back(name);
    }
    pclose(list);
    return groups;
}

bool Has(int argc, char** argv, const std::string& prefix) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    kro_bench::RegistryFileForThisRun();
    // Every host has threads, and glibc drops the atomics from a mutex while
    // a process has never had a second one: the raw sides would time a lock
    // no host gets.
    std::thread([] {}).join();
    const std::string child = TakeFlag(&argc, argv, "kro_child", "");
    if (!child.empty()) return kro_bench::RunChildScenario(child);
    const int rounds = std::max(1, std::atoi(TakeFlag(&argc, argv, "kro_rounds", "5").c_str()));
    const std::string out = TakeFlag(&argc, argv, "benchmark_out", "");
    const std::string format = TakeFlag(&argc, argv, "benchmark_out_format", "json");
    const std::string display = TakeFlag(&argc, argv, "benchmark_format", "console");
    const std::string filter = TakeFlag(&argc, argv, "benchmark_filter", "");
    const bool listing = Has(argc, argv, "--benchmark_list_tests");
    if (!out.empty() && format != "json") {
        std::fprintf(stderr, "only --benchmark_out_format=json is written\n");
        return 1;
    }
    std::vector<char*> args(argv, argv + argc);
    std::string formatFlag = "--benchmark_format=" + display;
    args.push_back(&formatFlag[0]);
    args.push_back(nullptr);
    int n = argc + 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    if (listing) {
        benchmark::RunSpecifiedBenchmarks(filter);
        return 0;
    }

    std::ofstream file;
    std::unique_ptr<benchmark::JSONReporter> json;
    if (!out.empty()) {
        file.open(out);
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", out.c_str());
            return 1;
        }
        json.reset(new benchmark::JSONReporter);
        json->SetOutputStream(&file);
        json->SetErrorStream(&file);
    }
    std::unique_ptr<benchmark::BenchmarkReporter> shown(benchmark::CreateDefaultDisplayReporter());
    std::ofstream loads;
    if (!out.empty()) loads.open(out + ".load");
    const std::vector<int> cpus = kro_bench::AffinityCpus();
    RoundsReporter reporter(shown.get(), json.get(), display == "console");
    for (const auto& group : Groups(filter)) {
        const std::string cases = ExactFilter(group.second);
        const kro_bench::LoadSample before = kro_bench::SampleLoad(cpus);
        for (int round = 0; round < rounds; ++round) benchmark::RunSpecifiedBenchmarks(&reporter, cases);
        if (loads)
            loads << kro_bench::LoadRecord(group.first, cpus, before, kro_bench::SampleLoad(cpus))
                  << std::endl;  // kept if a later group crashes
    }
    reporter.End();
    benchmark::Shutdown();
    return 0;
}
