// Loading the shipped DLL with LoadLibrary and listing the exports of its
// PE file. A bare file name is looked up beside the test program, where
// the build puts the DLL, as a host keeps it beside its own executable.
#include "KroPlatformTypes.h"  // <windows.h>, lean

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader.h"

namespace kro_test {
namespace {

std::string ResolvePath(const char* path) {
    if (std::strpbrk(path, "\\/:") != nullptr) return path;
    char exe[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return path;
    std::string dir(exe, n);
    const size_t slash = dir.find_last_of("\\/");
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    return dir + path;
}

// The file's bytes, read with bounds checks.
class Image {
public:
    explicit Image(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    template <typename T>
    bool Read(uint64_t offset, T* out) const {
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) return false;
        std::memcpy(out, m_bytes.data() + offset, sizeof(T));
        return true;
    }
    // A zero-terminated string at offset, or empty when it runs off the end.
    std::string String(uint64_t offset) const {
        if (offset >= m_bytes.size()) return std::string();
        const char* begin = m_bytes.data() + offset;
        const void* end = std::memchr(begin, 0, m_bytes.size() - offset);
        return end == nullptr ? std::string() : std::string(begin, static_cast<const char*>(end));
    }

private:
    std::vector<char> m_bytes;
};

}  // namespace

Library::Library(const char* path) : m_handle(nullptr) {
    const std::string full = ResolvePath(path);
    m_handle = LoadLibraryA(full.c_str());
    if (m_handle == nullptr)
        m_error = "LoadLibrary(" + full + ") failed with error " + std::to_string(GetLastError());
}

Library::~Library() {
    if (m_handle != nullptr) FreeLibrary(static_cast<HMODULE>(m_handle));
}

void* Library::Find(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

// The names of the export directory; exports by ordinal only appear as
// "#ordinal", so that they count too.
std::set<std::string> ExportedFunctions(const char* path) {
    std::set<std::string> names;
    const Image image(ResolvePath(path));
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!image.Read(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return names;
    const uint64_t ntOffset = static_cast<uint32_t>(dos.e_lfanew);
    if (!image.Read(ntOffset, &nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return names;
    const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) return names;

    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    const uint64_t first =
        ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    for (size_t i = 0; i < sections.size(); ++i)
        if (!image.Read(first + i * sizeof(IMAGE_SECTION_HEADER), &sections[i])) return names;
    // A relative virtual address to its offset in the file; 0 when it lies in no section.
    auto fileOffset = [&sections](uint32_t rva) -> uint64_t {
        for (const auto& s : sections) {
            const uint32_t size = s.SizeOfRawData;
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size)
                return uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
        }
        return 0;
    };

    IMAGE_EXPORT_DIRECTORY exports;
    const uint64_t exportsAt = fileOffset(dir.VirtualAddress);
    if (exportsAt == 0 || !image.Read(exportsAt, &exports)) return names;
    if (exports.NumberOfFunctions > 65536) return {"?"};
    const uint64_t namesAt = fileOffset(exports.AddressOfNames);
    const uint64_t ordinalsAt = fileOffset(exports.AddressOfNameOrdinals);
    const uint64_t functionsAt = fileOffset(exports.AddressOfFunctions);
    std::vector<bool> named(exports.NumberOfFunctions, false);
    for (uint32_t i = 0; i < exports.NumberOfNames && namesAt != 0 && ordinalsAt != 0; ++i) {
        uint32_t nameRva = 0;
        uint16_t index = 0;
        if (!image.Read(namesAt + 4u * i, &nameRva) || !image.Read(ordinalsAt + 2u * i, &index)) break;
        const uint64_t nameAt = fileOffset(nameRva);
        names.insert(nameAt != 0 ? image.String(nameAt) : std::string("?"));
        if (index < named.size()) named[index] = true;
    }
    for (uint32_t i = 0; i < exports.NumberOfFunctions && functionsAt != 0; ++i) {
        uint32_t functionRva = 0;
        if (!image.Read(functionsAt + 4u * i, &functionRva)) break;
        if (functionRva != 0 && !named[i]) names.insert("#" + std::to_string(exports.Base + i));
    }
    return names;
}

}  // namespace kro_test
