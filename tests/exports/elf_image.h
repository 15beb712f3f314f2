// What an ELF shared library would run when it is loaded or unloaded, read
// from the file as the dynamic loader reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kro_test {

struct LoadTimeEntry {
    std::string where;   // ".init_array[1]", "DT_FINI", ...
    uint64_t address;    // 0 when neither the file nor a relocation gives one
    std::string symbol;  // the function's name in the symbol table, or empty
};

struct ElfLoadTime {
    std::string error;                   // why the file could not be read
    bool hasSymbolTable = false;         // .symtab, not only .dynsym
    std::vector<LoadTimeEntry> entries;  // init, preinit and fini arrays, DT_INIT, DT_FINI
    std::vector<std::string> imports;    // undefined dynamic symbols, without versions
};

ElfLoadTime ReadLoadTime(const char* path);

}  // namespace kro_test
