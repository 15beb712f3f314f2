// The registry model and its .reg rendering, shared by both builds.
#include <cstdio>
#include <sstream>

#include "registry_fixture.h"
#include "trace_sink.h"

namespace kro_test {

const wchar_t* const kRootKey = L"SOFTWARE\\Quorvel\\Ondrevale";

std::wstring KindKey(const wchar_t* kind) { return std::wstring(kRootKey) + L"\\" + kind; }

// Applying the empty model at once replaces whatever values were written before this object
// existed.
Registry::Registry() { Apply(); }
Registry::~Registry() {
    m_keys.clear();
    Apply();
}

void Registry::SetDword(const std::wstring& key, const std::wstring& name, uint32_t value) {
    std::vector<uint8_t> bytes;
    // Low byte first: 0x12345678 is stored as 78 56 34 12, the order Render expects when it puts
    // the number together again.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
    m_keys[key][name] = Value{4, bytes};
    Apply();
}

void Registry::SetString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    std::vector<uint8_t> bytes;
    // Each character gives one 16-bit unit, low byte first, so it must fit in 16 bits. L"A" ends
    // up as 41 00 00 00 with the terminator below.
    for (wchar_t c : value) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    m_keys[key][name] = Value{1, bytes};
    Apply();
}

void Registry::SetBinary(const std::wstring& key, const std::wstring& name, uint32_t type,
                         const std::vector<uint8_t>& bytes) {
    m_keys[key][name] = Value{type, bytes};
    Apply();
}

void Registry::CreateKey(const std::wstring& key) {
    // Indexing the map creates the key without values, and Render then writes just its header. A
    // key that exists keeps its values.
    m_keys[key];
    Apply();
}

void Registry::DeleteValue(const std::wstring& key, const std::wstring& name) {
    auto it = m_keys.find(key);
    // Looking the key up with find, not by index, keeps a delete from creating a missing key.
    if (it != m_keys.end()) it->second.erase(name);
    Apply();
}

void Registry::DeleteKey(const std::wstring& key) {
    m_keys.erase(key);
    Apply();
}

void Registry::EnableMessages() {
    // Other values under these keys stay, and the single Apply after the loop writes all the
    // changes together.
    for (const wchar_t* kind : {L"CBufferAllocator", L"KroBlockBuffer", L"CZEMImageBuffer"})
        m_keys[KindKey(kind)][L"DumpMsg"] = Value{4, {1, 0, 0, 0}};
    Apply();
}

std::string Registry::Render() const {
    std::ostringstream out;
    out << "Windows Registry Editor Version 5.00\r\n";
    for (const auto& key : m_keys) {
        out << "\r\n[HKEY_LOCAL_MACHINE\\" << Narrow(key.first) << "]\r\n";
        for (const auto& value : key.second) {
            std::string name;
            for (char c : Narrow(value.first)) {
                // Quotes and backslashes are escaped because the name stands between quotes: a\b
                // is written as a\\b.
                if (c == '"' || c == '\\') name += '\\';
                name += c;
            }
            out << '"' << name << "\"=";
            const Value& v = value.second;
            // The dword form holds exactly four bytes, so a value of type 4 with another length
            // falls through to hex(4).
            if (v.type == 4 && v.bytes.size() == 4) {
                char digits[9];
                // The top byte is made unsigned before its shift, since 0x80 or more moved up 24
                // bits does not fit a signed int.
                std::snprintf(digits, sizeof(digits), "%08x",
                              v.bytes[0] | (v.bytes[1] << 8) | (v.bytes[2] << 16) |
                                  (static_cast<uint32_t>(v.bytes[3]) << 24));
                out << "dword:" << digits;
            } else {
                if (v.type == 3) {
                    out << "hex:";
                } else {
                    // The type is written in hexadecimal, so 11 becomes hex(b); std::dec then
                    // restores the stream. Strings come this way too, as hex(1).
                    out << "hex(" << std::hex << v.type << std::dec << "):";
                }
                for (size_t i = 0; i < v.bytes.size(); ++i) {
                    char byte[4];
                    std::snprintf(byte, sizeof(byte), "%02x", v.bytes[i]);
                    out << (i ? "," : "") << byte;
                }
            }
            out << "\r\n";
        }
    }
    return out.str();
}

}  // namespace kro_test
