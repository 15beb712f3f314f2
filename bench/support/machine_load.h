// What else the machine ran while a group ran: the load average before and
// after, and the share of the group's CPUs (its affinity) that other
// processes took meanwhile, from /proc/stat less this process's own time.
// A ratio is taken between sides that met the same load, but a time taken on
// a busy machine is not this library's time; the report marks such groups.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kro_bench {

struct LoadSample {
    double loadAverage = -1;  // one minute; -1: unreadable
    int running = -1;         // runnable tasks at the moment
    double busySeconds = 0;   // the group's CPUs, not idle
    double ownSeconds = 0;    // this process and its waited-for children
    double wallSeconds = 0;
};

inline std::vector<int> AffinityCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

inline double RusageSeconds(int who) {
    rusage u{};
    if (getrusage(who, &u) != 0) return 0;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

inline LoadSample SampleLoad(const std::vector<int>& cpus) {
    LoadSample s;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        int running = 0, total = 0;
        if (std::fscanf(f, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total) == 5) {
            s.loadAverage = one;
            // This process's own thread is one of them.
            s.running = running - 1;
        }
        std::fclose(f);
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1) continue;
        bool ours = false;
        for (int c : cpus) ours = ours || c == cpu;
        if (!ours) continue;
        std::istringstream fields(line.substr(line.find(' ')));
        // user nice system idle iowait irq softirq steal
        unsigned long long v[8] = {};
        for (auto& x : v) fields >> x;
        s.busySeconds += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    }
    s.ownSeconds = RusageSeconds(RUSAGE_SELF) + RusageSeconds(RUSAGE_CHILDREN);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    s.wallSeconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    return s;
}

// One group's record as a line of JSON.
inline std::string LoadRecord(const std::string& group, const std::vector<int>& cpus,
                              const LoadSample& before, const LoadSample& after) {
    const double wall = after.wallSeconds - before.wallSeconds;
    const double others = (after.busySeconds - before.busySeconds) - (after.ownSeconds - before.ownSeconds);
    const double share = wall > 0 && !cpus.empty() ? others / (wall * static_cast<double>(cpus.size())) : 0;
    std::string escaped;
    for (char c : group) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "{\"group\": \"%s\", \"cpus\": %zu, \"online\": %ld, \"seconds\": %.3f, "
                  "\"load_before\": %.2f, \"load_after\": %.2f, \"running_before\": %d, "
                  "\"running_after\": %d, \"others_share\": %.3f}",
                  escaped.c_str(), cpus.size(), sysconf(_SC_NPROCESSORS_ONLN), wall, before.loadAverage,
                  after.loadAverage, before.running, after.running, share < 0 ? 0.0 : share);
    return line;
}

}  // namespace kro_bench
