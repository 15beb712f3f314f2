// A trace sink that keeps every line it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ITraceSink.h"

namespace kro_test {

class TraceSink final : public ITraceSink {
public:
    int32_t Reserved0() override { return 0; }
    int32_t Reserved1() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t Trace(const wchar_t* pszLine) override;

    std::vector<std::wstring> Lines() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};

std::string Narrow(const std::wstring& wide);
// The low 32 bits of an address, as the library's messages print it.
std::string Hex(const void* p);
std::wstring Widen(const std::string& narrow);

}  // namespace kro_test
