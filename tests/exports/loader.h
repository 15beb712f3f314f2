// Loading the shipped library and listing its exports, per platform.
#pragma once

#include <set>
#include <string>

namespace kro_test {

class Library {
public:
    explicit Library(const char* path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool Loaded() const { return m_handle != nullptr; }
    std::string Error() const { return m_error; }
    void* Find(const char* name) const;

private:
    void* m_handle;
    std::string m_error;
};

// The names of the functions the library file exports.
std::set<std::string> ExportedFunctions(const char* path);

}  // namespace kro_test
