// The tour's console output: section headings, aligned tables, a progress
// line for long steps, and the formatting of sizes, times and addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tour {

void Heading(int number, const std::string& title);
// One paragraph of explanation, wrapped at the console's usual width.
void Say(const std::string& text);

class Table {
public:
    explicit Table(std::vector<std::string> columns);
    void Row(std::vector<std::string> cells);
    void Print() const;
    size_t Size() const { return m_rows.size(); }

private:
    std::vector<std::string> m_columns;
    std::vector<std::vector<std::string>> m_rows;
};

// "step 3/8" updated in place on a terminal; elsewhere a single line when
// the step is done, so that logs stay readable.
class Progress {
public:
    Progress(std::string what, int total);
    ~Progress();
    void Step(int done);

private:
    std::string m_what;
    int m_total;
    bool m_terminal;
    std::chrono::steady_clock::time_point m_start;
};

std::string Bytes(uint64_t bytes);
std::string Milliseconds(double ms);
std::string Rate(uint64_t bytes, double ms);
std::string Address(const void* p);
std::string Narrow(const wchar_t* text);
std::string KindName(int32_t kind);
std::string Status(int32_t status);

double MillisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace tour
