// Registry values for a test. The model is written as a .reg file named by
// KRO_REGISTRY_FILE on POSIX and into an overridden HKEY_LOCAL_MACHINE on
// Windows, so the same test values serve both builds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kro_test {

// The keys the library reads, below HKEY_LOCAL_MACHINE.
extern const wchar_t* const kRootKey;       // SOFTWARE\Quorvel\Ondrevale
std::wstring KindKey(const wchar_t* kind);  // kRootKey + "\" + kind

class Registry {
public:
    // Starts from an empty registry.
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Replaces everything with a .reg text as it stands (tests of the POSIX
    // parser; the other operations then start again from an empty model).
    void Load(const std::string& regText);
    void SetDword(const std::wstring& key, const std::wstring& name, uint32_t value);
    void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& value);
    // hex(type): raw bytes of any registry type (11 is a qword).
    void SetBinary(const std::wstring& key, const std::wstring& name, uint32_t type,
                   const std::vector<uint8_t>& bytes);
    void CreateKey(const std::wstring& key);
    void DeleteValue(const std::wstring& key, const std::wstring& name);
    void DeleteKey(const std::wstring& key);

    // Turns the message switch on for every kind the library registers.
    void EnableMessages();

    // The model as a .reg text.
    std::string Render() const;

private:
    struct Value {
        uint32_t type;
        std::vector<uint8_t> bytes;
    };
    void Apply();
    std::map<std::wstring, std::map<std::wstring, Value>> m_keys;
};

// Called once by the test main.
void InitRegistry();

}  // namespace kro_test
