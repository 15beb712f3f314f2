/*
 * Turns registry export text into nested maps: key path, then value name, then bytes. ParseRegFile
 * decodes the input for Parse, which first joins continued lines, then walks them with the current
 * key as its state: a bracket line sets or clears it, and a value line takes its name from
 * ParseQuoted and its bytes from ParseData. Edits go into the caller's map in file order, so a
 * later line replaces or removes what an earlier one set, and entries the file does not mention
 * stay.
 */
#include "platform/posix/reg_parser.h"

#include "platform/posix/utf8.h"

namespace kro {
namespace os {
namespace {

wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring Lower(const std::wstring& s) {
    std::wstring out(s);
    for (auto& c : out) c = Fold(c);
    return out;
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r')) --e;
    return s.substr(b, e - b);
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Parses a quoted string starting at s[i] == '"'; i ends after the quote.
bool ParseQuoted(const std::wstring& s, size_t& i, std::wstring& out) {
    if (i >= s.size() || s[i] != L'"') return false;
    for (++i; i < s.size(); ++i) {
        // The character after a backslash is taken literally: \" gives a quote, and \n gives the
        // letter n, not a line break.
        if (s[i] == L'\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == L'"') {
            ++i;
            return true;
        } else {
            out.push_back(s[i]);
        }
    }
    // Without a closing quote, out holds partial text, which both callers discard.
    return false;
}

// The data after '=': a quoted text, dword:, hex: or hex(N):.
bool ParseData(const std::wstring& s, std::vector<uint8_t>& data) {
    if (!s.empty() && s[0] == L'"') {
        size_t i = 0;
        std::wstring text;
        if (!ParseQuoted(s, i, text) || !Trim(s.substr(i)).empty()) return false;
        for (wchar_t c : text) AppendUtf16Le(data, static_cast<uint32_t>(c));
        AppendUtf16Le(data, 0);
        return true;
    }
    const std::wstring lower = Lower(s);
    if (lower.compare(0, 6, L"dword:") == 0) {
        const std::wstring digits = Trim(lower.substr(6));
        // Eight hex digits fill 32 bits exactly, so the shifts below lose nothing.
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t v = 0;
        for (wchar_t c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return true;
    }
    size_t i;
    if (lower.compare(0, 4, L"hex:") == 0) {
        i = 4;
    } else if (lower.compare(0, 4, L"hex(") == 0) {
        i = lower.find(L"):", 4);
        if (i == std::wstring::npos) return false;
        // The number in the parentheses must be hex digits but is not kept: for hex(2): the loop
        // checks index 4, and the bytes start at 7.
        for (size_t k = 4; k < i; ++k)
            if (HexDigit(lower[k]) < 0) return false;
        i += 2;
    } else {
        return false;
    }
    // Comma-separated bytes of one or two hex digits each; none is an empty value.
    const std::wstring list = Trim(lower.substr(i));
    if (list.empty()) return true;
    size_t pos = 0;
    // The bound includes the end, so the list "01," yields an empty last token and is rejected.
    while (pos <= list.size()) {
        size_t comma = list.find(L',', pos);
        if (comma == std::wstring::npos) comma = list.size();
        const std::wstring token = Trim(list.substr(pos, comma - pos));
        if (token.empty() || token.size() > 2) return false;
        int v = 0;
        for (wchar_t c : token) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            v = v * 16 + d;
        }
        data.push_back(static_cast<uint8_t>(v));
        pos = comma + 1;
    }
    return true;
}

void Parse(const std::wstring& text, RegKeys& keys) {
    std::vector<std::wstring> lines;
    std::wstring current;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = Trim(text.substr(start, end - start));
        // A trailing backslash continues a hex value on the next line.
        if (!line.empty() && line.back() == L'\\') {
            current += line.substr(0, line.size() - 1);
        } else {
            current += line;
            lines.push_back(current);
            current.clear();
        }
        start = end + 1;
    }
    // Reached with text when the input ends right after a continuation backslash.
    if (!current.empty()) lines.push_back(current);
    if (lines.empty()) return;
    const std::wstring header = Trim(lines[0]);
    if (header != L"Windows Registry Editor Version 5.00" && header != L"REGEDIT4") return;

    const std::wstring hive = L"hkey_local_machine\\";
    RegValues* key = nullptr;
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::wstring& line = lines[n];
        if (line.empty() || line[0] == L';') continue;
        if (line[0] == L'[') {
            // Cleared first, so that values under a malformed, foreign or removed key are skipped
            // instead of landing in the key before it.
            key = nullptr;
            // A lone '[' also stops here, which keeps size() - 2 below from wrapping around.
            if (line.back() != L']') continue;
            std::wstring path = line.substr(1, line.size() - 2);
            const bool remove = !path.empty() && path[0] == L'-';
            if (remove) path.erase(0, 1);
            path = Lower(Trim(path));
            if (path.compare(0, hive.size(), hive) != 0) continue;
            path.erase(0, hive.size());
            while (!path.empty() && path.back() == L'\\') path.pop_back();
            if (remove) {
                // The key and every key below it.
                keys.erase(path);
                // The separator spares siblings: removing a\b also takes a\b\c but not a\bc. The
                // map is sorted, so the keys below form one run.
                const std::wstring below = path + L"\\";
                auto it = keys.lower_bound(below);
                while (it != keys.end() && it->first.compare(0, below.size(), below) == 0)
                    it = keys.erase(it);
                continue;
            }
            // Creates the key even if no value follows; an existing one keeps its values.
            key = &keys[path];
            continue;
        }
        if (key == nullptr) continue;
        std::wstring name;
        size_t i = 0;
        // The name stays empty, the same entry ReadRegistryValue looks up for a null value name.
        if (line[0] == L'@') {
            i = 1;
        } else if (!ParseQuoted(line, i, name)) {
            continue;
        }
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size() || line[i] != L'=') continue;
        const std::wstring rhs = Trim(line.substr(i + 1));
        name = Lower(name);
        if (rhs == L"-") {
            key->erase(name);
            continue;
        }
        std::vector<uint8_t> data;
        // Parsed into a local vector, so malformed data leaves an earlier value of that name
        // intact.
        if (!ParseData(rhs, data)) continue;
        (*key)[name].swap(data);
    }
}

}  // namespace

// Lookups must fold too, since the maps hold lower-case names and compare them exactly.
std::wstring FoldRegName(const std::wstring& name) { return Lower(name); }

void ParseRegFile(const char* pBytes, size_t nSize, RegKeys& keys) { Parse(DecodeText(pBytes, nSize), keys); }

}  // namespace os
}  // namespace kro
