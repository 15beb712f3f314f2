// Section 7: what the library wrote while the tour ran: its debugger lines
// (turned on by "DumpMsg") and the trace lines sent to the host's sink.
#include <fstream>
#include <string>
#include <vector>

#include "report.h"
#include "tour.h"

namespace tour {
namespace {

constexpr size_t kShown = 12;

// A trace line reads "hh:mm:ss [pid][tid] [file][function][line]...": the
// file is named relative to the library's source tree.
std::string SourceFileOf(const std::string& line) {
    const size_t open = line.find("] [");
    if (open == std::string::npos) return std::string();
    const size_t close = line.find(']', open + 3);
    return close == std::string::npos ? std::string() : line.substr(open + 3, close - open - 3);
}

}  // namespace

void DebugLog(Tour& tour, const std::vector<std::string>& traceLines) {
    Heading(7, "The debug log");
    const std::string path = tour.File("debug.log");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    tour.Expect(!lines.empty(), "DumpMsg turned the debug messages on");
    std::printf("  %s: %zu lines; the first %zu:\n", path.c_str(), lines.size(),
                lines.size() < kShown ? lines.size() : kShown);
    for (size_t i = 0; i < lines.size() && i < kShown; ++i) std::printf("    %s\n", lines[i].c_str());
    // The swaps of section 3, as the library reported them.
    for (const char* what : {"[SwapOut]", "[SwapIn]"})
        for (const std::string& line : lines)
            if (line.find(what) != std::string::npos) {
                std::printf("    ...\n    %s\n", line.c_str());
                break;
            }

    std::printf("\n  The trace sink received %zu lines; the first %zu:\n", traceLines.size(),
                traceLines.size() < 3 ? traceLines.size() : size_t{3});
    for (size_t i = 0; i < traceLines.size() && i < 3; ++i) std::printf("    %s\n", traceLines[i].c_str());
    for (const std::string& line : traceLines) {
        const std::string file = SourceFileOf(line);
        const bool relative =
            !file.empty() && file[0] != '/' && file[0] != '\\' && file.find(':') == std::string::npos;
        tour.Expect(relative, "trace lines name source files relative to the source tree: " + file);
        if (!relative) break;
    }
}

}  // namespace tour
