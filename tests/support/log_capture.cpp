// The parts of the log capture that do not depend on where lines come from.
#include "log_capture.h"

#include <sstream>

namespace kro_test {

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogCapture::Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& line : Lines())
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace kro_test
