/*
 * Reads a whole 64-bit ELF file into memory and works out which functions its load-time and
 * unload-time lists point to. Section headers are read first, since the later steps find their
 * tables by section type. Symbol tables then give names by address and by index, and relocations
 * give the values the loader would store in the array slots. The last two passes join these into
 * entries, first the arrays, then the dynamic section. Only a bad header or section table sets an
 * error; a later table that runs past the end of the file is read as far as it goes.
 */
#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace kro_test {
namespace {

// Holds the file's bytes. A path that cannot be opened leaves it empty, so the first Get fails and
// ReadLoadTime reports an error.
class File {
public:
    explicit File(const char* path) {
        std::ifstream in(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t Size() const { return m_bytes.size(); }
    // Copies a T at offset; false when it lies outside the file.
    template <class T>
    bool Get(uint64_t offset, T& out) const {
        // The offset is checked first so that the subtraction cannot wrap. In a 100-byte file, a
        // 64-byte header at offset 40 is refused because only 60 bytes remain.
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) return false;
        std::memcpy(&out, m_bytes.data() + offset, sizeof(T));
        return true;
    }
    std::string String(uint64_t offset) const {
        if (offset >= m_bytes.size()) return std::string();
        const char* p = m_bytes.data() + offset;
        // The length is bounded by the end of the file, so a name without a terminator stops
        // there.
        return std::string(p, strnlen(p, m_bytes.size() - offset));
    }

private:
    std::vector<char> m_bytes;
};

// A relative relocation carries its target address in the addend and names no symbol.
bool IsRelative(uint16_t machine, uint32_t type) {
    return (machine == EM_X86_64 && type == R_X86_64_RELATIVE) ||
           (machine == EM_AARCH64 && type == R_AARCH64_RELATIVE);
}

// An absolute relocation refers to its target through a symbol index.
bool IsAbsolute(uint16_t machine, uint32_t type) {
    return (machine == EM_X86_64 && type == R_X86_64_64) ||
           (machine == EM_AARCH64 && type == R_AARCH64_ABS64);
}

}  // namespace

ElfLoadTime ReadLoadTime(const char* path) {
    ElfLoadTime out;
    const File file(path);
    Elf64_Ehdr eh;
    if (!file.Get(0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64) {
        out.error = "not a 64-bit ELF file";
        return out;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!file.Get(eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) {
            out.error = "section headers outside the file";
            return out;
        }
    }
    // Returns function names by address and all names by index. Unnamed and undefined symbols also
    // enter byIndex, because relocations refer to symbols by position. Where several functions
    // share an address, emplace keeps the first name. The SHT_DYNSYM pass also fills out.imports,
    // so running it twice would list them twice.
    auto symbols = [&](uint32_t type) {
        std::map<uint64_t, std::string> byAddress;
        std::vector<std::string> byIndex;
        for (const Elf64_Shdr& sh : sections) {
            if (sh.sh_type != type || sh.sh_link >= sections.size()) continue;
            const Elf64_Shdr& strtab = sections[sh.sh_link];
            for (uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
                Elf64_Sym sym;
                if (!file.Get(sh.sh_offset + k * sizeof(Elf64_Sym), sym)) break;
                const std::string name = file.String(strtab.sh_offset + sym.st_name);
                byIndex.push_back(name);
                if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF)
                    byAddress.emplace(sym.st_value, name);
                if (type == SHT_DYNSYM && sym.st_shndx == SHN_UNDEF && !name.empty())
                    out.imports.push_back(name);
            }
        }
        return std::make_pair(byAddress, byIndex);
    };
    const auto dyn = symbols(SHT_DYNSYM);
    const auto full = symbols(SHT_SYMTAB);
    // True only if the full table defines at least one function; otherwise addresses are looked up
    // among the dynamic symbols.
    out.hasSymbolTable = !full.first.empty();
    const std::map<uint64_t, std::string>& names = out.hasSymbolTable ? full.first : dyn.first;

    // The arrays hold zeros in a position-independent file; the loader
    // writes their entries from relocations.
    struct Array {
        std::string name;
        // Points into sections, which must not be resized while the arrays are in use.
        const Elf64_Shdr* sh;
    };
    std::vector<Array> arrays;
    const Elf64_Shdr& shstr = sections[eh.e_shstrndx < sections.size() ? eh.e_shstrndx : 0];
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type == SHT_INIT_ARRAY || sh.sh_type == SHT_FINI_ARRAY || sh.sh_type == SHT_PREINIT_ARRAY)
            arrays.push_back(Array{file.String(shstr.sh_offset + sh.sh_name), &sh});
    }
    std::map<uint64_t, uint64_t> relocated;  // slot address -> target
    std::map<uint64_t, std::string> relocatedTo;
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_RELA) continue;
        for (uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Rela); ++k) {
            Elf64_Rela r;
            if (!file.Get(sh.sh_offset + k * sizeof(Elf64_Rela), r)) break;
            const uint32_t type = ELF64_R_TYPE(r.r_info);
            const uint32_t sym = ELF64_R_SYM(r.r_info);
            if (IsRelative(eh.e_machine, type)) {
                relocated[r.r_offset] = static_cast<uint64_t>(r.r_addend);
            } else if (IsAbsolute(eh.e_machine, type) && sym < dyn.second.size()) {
                relocatedTo[r.r_offset] = dyn.second[sym];
            }
        }
    }
    for (const Array& a : arrays) {
        for (uint64_t k = 0; k < a.sh->sh_size / 8; ++k) {
            // Slots are 8-byte pointers, keyed by address as relocations are: an array at 0x3de0
            // has its entry 1 at 0x3de8.
            const uint64_t slot = a.sh->sh_addr + k * 8;
            LoadTimeEntry e{a.name + "[" + std::to_string(k) + "]", 0, std::string()};
            uint64_t inFile = 0;
            if (a.sh->sh_type != SHT_NOBITS) file.Get(a.sh->sh_offset + k * 8, inFile);
            const auto rel = relocated.find(slot);
            // A relative relocation overrides the bytes in the file, as it does at load time.
            e.address = rel != relocated.end() ? rel->second : inFile;
            const auto to = relocatedTo.find(slot);
            // The relocation's own symbol comes first, since the address may still be 0 here;
            // lookup by address is only the fallback.
            if (to != relocatedTo.end()) e.symbol = to->second;
            const auto name = names.find(e.address);
            if (e.symbol.empty() && name != names.end()) e.symbol = name->second;
            out.entries.push_back(e);
        }
    }
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNAMIC) continue;
        for (uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Dyn); ++k) {
            Elf64_Dyn d;
            // DT_NULL ends the table, and whatever follows it in the section is padding.
            if (!file.Get(sh.sh_offset + k * sizeof(Elf64_Dyn), d) || d.d_tag == DT_NULL) break;
            if (d.d_tag != DT_INIT && d.d_tag != DT_FINI) continue;
            LoadTimeEntry e{d.d_tag == DT_INIT ? "DT_INIT" : "DT_FINI", d.d_un.d_ptr, std::string()};
            const auto name = names.find(e.address);
            if (name != names.end()) e.symbol = name->second;
            out.entries.push_back(e);
        }
    }
    return out;
}

}  // namespace kro_test
