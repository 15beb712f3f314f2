// The registry, read from a file in the registry export format: the path in
// $KRO_REGISTRY_FILE, else /etc/KroBufferAllocator/registry.reg; a missing
// file means no keys. The file is parsed again only when its identity, size
// or modification time changes. Values keep their Windows byte sizes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os.h"

namespace kro {
namespace os {
namespace {

constexpr const char* kDefaultPath = "/etc/KroBufferAllocator/registry.reg";
constexpr long kMaxFileBytes = 16L * 1024 * 1024;

// Names and paths in lower case, paths without the hive. Ordered maps keep
// every line of the parse logarithmic, whatever the file holds.
using Values = std::map<std::wstring, std::vector<uint8_t>>;
using Keys = std::map<std::wstring, Values>;

struct Snapshot {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    Keys keys;
};

std::mutex g_mutex;
Snapshot g_snapshot;

// Batch depth of this thread, and whether its batch has checked the file.
thread_local int t_batchDepth = 0;
thread_local bool t_batchChecked = false;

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

// UTF-16LE (with its byte-order mark) or UTF-8 text to code points; bytes
// that do not decode become U+FFFD.
std::wstring Decode(const std::string& bytes) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        for (size_t i = 2; i + 1 < n; i += 2) {
            uint32_t c = p[i] | (p[i + 1] << 8);
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
                const uint32_t lo = p[i + 2] | (p[i + 3] << 8);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    i += 2;
                }
            }
            out.push_back(static_cast<wchar_t>(c));
        }
        return out;
    }
    size_t i = (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
    while (i < n) {
        const unsigned char b = p[i];
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= n + (extra == 0 ? 1 : 0)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        uint32_t c = extra == 0 ? b : (b & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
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
        if (s[i] == L'\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == L'"') {
            ++i;
            return true;
        } else {
            out.push_back(s[i]);
        }
    }
    return false;
}

void AppendUtf16(std::vector<uint8_t>& out, uint32_t c) {
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    } else {
        unit(c > 0xFFFF ? 0xFFFD : c);
    }
}

// The data after '=': a quoted text, dword:, hex: or hex(N):.
bool ParseData(const std::wstring& s, std::vector<uint8_t>& data) {
    if (!s.empty() && s[0] == L'"') {
        size_t i = 0;
        std::wstring text;
        if (!ParseQuoted(s, i, text) || !Trim(s.substr(i)).empty()) return false;
        for (wchar_t c : text) AppendUtf16(data, static_cast<uint32_t>(c));
        AppendUtf16(data, 0);
        return true;
    }
    const std::wstring lower = Lower(s);
    if (lower.compare(0, 6, L"dword:") == 0) {
        const std::wstring digits = Trim(lower.substr(6));
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t v = 0;
        for (wchar_t c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return true;
    }
    size_t i;
    if (lower.compare(0, 4, L"hex:") == 0) {
        i = 4;
    } else if (lower.compare(0, 4, L"hex(") == 0) {
        i = lower.find(L"):", 4);
        if (i == std::wstring::npos) return false;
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

void Parse(const std::wstring& text, Keys& keys) {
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
    if (!current.empty()) lines.push_back(current);
    if (lines.empty()) return;
    const std::wstring header = Trim(lines[0]);
    if (header != L"Windows Registry Editor Version 5.00" && header != L"REGEDIT4") return;

    const std::wstring hive = L"hkey_local_machine\\";
    Values* key = nullptr;
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::wstring& line = lines[n];
        if (line.empty() || line[0] == L';') continue;
        if (line[0] == L'[') {
            key = nullptr;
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
                const std::wstring below = path + L"\\";
                auto it = keys.lower_bound(below);
                while (it != keys.end() && it->first.compare(0, below.size(), below) == 0)
                    it = keys.erase(it);
                continue;
            }
            key = &keys[path];
            continue;
        }
        if (key == nullptr) continue;
        std::wstring name;
        size_t i = 0;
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
        if (!ParseData(rhs, data)) continue;
        (*key)[name].swap(data);
    }
}

void Refresh(Snapshot& snap) {
    const char* env = std::getenv("KRO_REGISTRY_FILE");
    const char* path = (env != nullptr && *env != 0) ? env : kDefaultPath;
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (snap.valid && snap.ino == 0 && snap.path == path) return;  // still no file
        snap = Snapshot{};
        snap.valid = true;
        snap.path = path;
        return;
    }
    if (snap.valid && snap.path == path && snap.dev == st.st_dev && snap.ino == st.st_ino &&
        snap.size == st.st_size && snap.mtime.tv_sec == st.st_mtim.tv_sec &&
        snap.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    Snapshot fresh;
    fresh.valid = true;
    fresh.path = path;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.size = st.st_size;
    fresh.mtime = st.st_mtim;
    if (st.st_size <= kMaxFileBytes) {
        if (FILE* f = std::fopen(path, "rb")) {
            std::string bytes(static_cast<size_t>(st.st_size), '\0');
            const size_t got = std::fread(&bytes[0], 1, bytes.size(), f);
            std::fclose(f);
            bytes.resize(got);
            Parse(Decode(bytes), fresh.keys);
        }
    }
    snap = std::move(fresh);
}

}  // namespace

RegistryRead ReadRegistryValue(const wchar_t* pszKey, const wchar_t* pszValue, void* pBuffer,
                               uint32_t* pnSize) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (t_batchDepth == 0 || !t_batchChecked) {
            Refresh(g_snapshot);
            t_batchChecked = t_batchDepth > 0;
        }
        if (g_snapshot.keys.empty()) {  // the common case: no file at all
            errno = ENOENT;
            return RegistryRead::NoKey;
        }
        const auto key = g_snapshot.keys.find(Lower(pszKey));
        if (key == g_snapshot.keys.end()) {
            errno = ENOENT;
            return RegistryRead::NoKey;
        }
        const auto value = key->second.find(Lower(pszValue != nullptr ? pszValue : L""));
        if (value != key->second.end()) {
            const uint32_t needed = static_cast<uint32_t>(value->second.size());
            if (needed > *pnSize) {
                *pnSize = needed;
                errno = EOVERFLOW;  // ERROR_MORE_DATA
                return RegistryRead::Failed;
            }
            if (needed > 0) std::memcpy(pBuffer, value->second.data(), needed);
            *pnSize = needed;
            return RegistryRead::Ok;
        }
        errno = ENOENT;
        return RegistryRead::Failed;
    } catch (...) {
        errno = ENOMEM;
        return RegistryRead::NoKey;
    }
}

RegistryBatch::RegistryBatch() {
    if (t_batchDepth++ == 0) t_batchChecked = false;
}

RegistryBatch::~RegistryBatch() { --t_batchDepth; }

}  // namespace os
}  // namespace kro
