// The registry export format (.reg) parsed in memory: the "Windows Registry
// Editor Version 5.00" or "REGEDIT4" header, [HKEY_LOCAL_MACHINE\...] keys
// ([-...] removes a key and the keys below it), "Name"= or @= values as
// quoted text, dword:, hex: or any hex(N):, "Name"=- removing a value, and
// lines continued by a trailing backslash. Malformed lines are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kro {
namespace os {

// Key paths without the hive and value names, both folded by FoldRegName.
// Values hold their Windows bytes: text as UTF-16LE with its terminator, a
// dword as 4 bytes, hex lists as given.
using RegValues = std::map<std::wstring, std::vector<uint8_t>>;
using RegKeys = std::map<std::wstring, RegValues>;

// Names compare case-insensitively in ASCII, as the file's writers expect.
std::wstring FoldRegName(const std::wstring& name);

// Applies the file's bytes (UTF-16LE with its byte-order mark, or UTF-8) to
// keys. Any content is safe; only std::bad_alloc escapes.
void ParseRegFile(const char* pBytes, size_t nSize, RegKeys& keys);

}  // namespace os
}  // namespace kro
