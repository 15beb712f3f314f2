/*
 * Formats what the tour prints and writes it to stdout. Text and table rows are laid out in memory
 * first, since wrapping and column widths depend on what follows, while Progress redraws one line
 * in place when stdout is a terminal. The helpers at the end turn numbers, pointers and status
 * codes into short strings for the tables and messages.
 */
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "KroStatus.h"
#include "host.h"

namespace tour {

void Heading(int number, const std::string& title) {
    std::printf("\n%d. %s\n", number, title.c_str());
    // The 3 covers a one-digit number, the dot and the space in front of the title.
    std::printf("%s\n", std::string(title.size() + 3, '-').c_str());
}

void Say(const std::string& text) {
    std::istringstream words(text);
    std::string word, line = "  ";
    while (words >> word) {
        // Breaks before a word that would take the line past 96 columns: with 90 in use, a word of
        // 5 still fits and one of 6 moves down. A longer word gets a line of its own and is not
        // cut.
        if (line.size() > 2 && line.size() + 1 + word.size() > 96) {
            std::printf("%s\n", line.c_str());
            line = "  ";
        }
        if (line.size() > 2) line += ' ';
        line += word;
    }
    if (line.size() > 2) std::printf("%s\n", line.c_str());
}

Table::Table(std::vector<std::string> columns) : m_columns(std::move(columns)) {}

void Table::Row(std::vector<std::string> cells) {
    // Pads a short row with empty cells and cuts a long one, so Print can index widths by cell; a
    // failed creation in storage_kinds.cpp passes fewer cells than there are columns.
    cells.resize(m_columns.size());
    m_rows.push_back(std::move(cells));
}

void Table::Print() const {
    std::vector<size_t> widths;
    for (const auto& column : m_columns) widths.push_back(column.size());
    for (const auto& row : m_rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    auto print = [&widths](const std::vector<std::string>& cells) {
        std::string line = " ";
        for (size_t i = 0; i < cells.size(); ++i) {
            line += " " + cells[i];
            // In a column of width 5, "ab" gets 3 + 1 spaces before the bar. The last cell is not
            // padded, which avoids trailing blanks.
            if (i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size() + 1, ' ') + "|";
        }
        std::printf("%s\n", line.c_str());
    };
    print(m_columns);
    std::string rule = " ";
    // Two more dashes than the width, for the blank on either side of a cell, put each "+" under
    // its "|".
    for (size_t i = 0; i < widths.size(); ++i)
        rule += std::string(widths[i] + 2, '-') + (i + 1 < widths.size() ? "+" : "");
    std::printf("%s\n", rule.c_str());
    for (const auto& row : m_rows) print(row);
}

Progress::Progress(std::string what, int total)
    : m_what(std::move(what)),
      m_total(total),
      m_terminal(StdoutIsTerminal()),
      m_start(std::chrono::steady_clock::now()) {
    Step(0);
}

// Prints the total as done whatever the last Step said, so the object should go out of scope when
// the work is finished. On a terminal the line replaces the running one.
Progress::~Progress() {
    const std::string line = "  " + m_what + ": " + std::to_string(m_total) + "/" + std::to_string(m_total) +
                             " done in " + Milliseconds(MillisecondsSince(m_start));
    std::printf("%s%s\n", m_terminal ? "\r\033[K" : "", line.c_str());
    std::fflush(stdout);
}

void Progress::Step(int done) {
    if (!m_terminal) return;
    std::printf("\r\033[K  %s: %d/%d ...", m_what.c_str(), done, m_total);
    // Without a newline the text could stay in the buffer, so it is flushed.
    std::fflush(stdout);
}

// Units are decimal: 48,000,000 gives "48.0 MB" and 262,144 gives "262.1 kB". Below 10,000 the
// exact count is shown.
std::string Bytes(uint64_t bytes) {
    char text[32];
    if (bytes >= 1000000000ull)
        std::snprintf(text, sizeof(text), "%.2f GB", bytes / 1e9);
    else if (bytes >= 1000000ull)
        std::snprintf(text, sizeof(text), "%.1f MB", bytes / 1e6);
    else if (bytes >= 10000ull)
        std::snprintf(text, sizeof(text), "%.1f kB", bytes / 1e3);
    else
        std::snprintf(text, sizeof(text), "%" PRIu64 " B", bytes);
    return text;
}

// 0.25 gives "250 us", 12.34 gives "12.3 ms" and 1500 gives "1.50 s".
std::string Milliseconds(double ms) {
    char text[32];
    if (ms < 1.0)
        std::snprintf(text, sizeof(text), "%.0f us", ms * 1000.0);
    else if (ms < 1000.0)
        std::snprintf(text, sizeof(text), "%.1f ms", ms);
    else
        std::snprintf(text, sizeof(text), "%.2f s", ms / 1000.0);
    return text;
}

std::string Rate(uint64_t bytes, double ms) {
    if (ms <= 0.0) return "-";
    char text[32];
    // Bytes per millisecond divided by 1e6 are GB per second: 48,000,000 bytes in 10 ms make 4.8
    // GB/s.
    std::snprintf(text, sizeof(text), "%.1f GB/s", bytes / (ms * 1e6));
    return text;
}

std::string Address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// Mapping names are ASCII.
std::string Narrow(const wchar_t* text) {
    std::string out;
    // A null pointer gives an empty string, and each character outside ASCII becomes one question
    // mark.
    for (; text != nullptr && *text != 0; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

std::string KindName(int32_t kind) {
    switch (kind) {
        case Contiguous: return "Contiguous";
        case Chunked: return "Chunked";
        case Planar: return "Planar";
        default: return "kind " + std::to_string(kind);
    }
}

std::string Status(int32_t status) {
    if (status == KRO_S_OK) return "0 (ok)";
    if (status == BUFFER_E_CREATE_FAILED) return "BUFFER_E_CREATE_FAILED";
    if (status == E_POINTER) return "E_POINTER";
    char text[32];
    // The cast prints a negative status as its eight hex digits, the form in which such codes are
    // usually listed.
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(status));
    return text;
}

// The steady clock never jumps back when the system time is set, so the result can't be negative.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tour
