/*
 * Opens a shared object through the dynamic loader, and separately lists a library's exports by
 * parsing its ELF64 file, without loading it.
 */
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "loader.h"

namespace kro_test {

// RTLD_NOW makes an unresolved function fail here, not at its first call.
Library::Library(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    // Copied at once, since a later dl call can replace the message.
    if (m_handle == nullptr) m_error = dlerror();
}

Library::~Library() {
    if (m_handle != nullptr) dlclose(m_handle);
}

void* Library::Find(const char* name) const { return dlsym(m_handle, name); }

// Defined global or weak functions of the dynamic symbol table.
std::set<std::string> ExportedFunctions(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that did not open is empty and ends here too.
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    for (int i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
        if (sh.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strtab;
        // For a symbol table, sh_link is the section index of its string table.
        std::memcpy(&strtab, file.data() + eh.e_shoff + sh.sh_link * sizeof(Elf64_Shdr), sizeof(strtab));
        // 240 bytes of 24-byte entries give 10 symbols; entry 0 is the reserved undefined one,
        // dropped below.
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(sym));
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            // No other type is filtered, so data objects are listed too.
            if (ELF64_ST_TYPE(sym.st_info) == STT_NOTYPE && sym.st_value == 0) continue;
            names.insert(file.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

}  // namespace kro_test
