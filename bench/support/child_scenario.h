// Scenarios a benchmark runs in a child process of its own (a memory cgroup,
// a fresh library): the child is the benchmark binary started again with
// --kro_child=NAME, which runs the scenario registered under NAME and exits
// with its result.
#pragma once

#include <map>
#include <string>

namespace kro_bench {

using ChildScenario = int (*)();

inline std::map<std::string, ChildScenario>& ChildScenarios() {
    static std::map<std::string, ChildScenario>& scenarios = *new std::map<std::string, ChildScenario>;
    return scenarios;
}

inline bool RegisterChildScenario(const std::string& name, ChildScenario scenario) {
    ChildScenarios()[name] = scenario;
    return true;
}

inline int RunChildScenario(const std::string& name) {
    const auto found = ChildScenarios().find(name);
    return found == ChildScenarios().end() ? 125 : found->second();
}

}  // namespace kro_bench
