// Nothing of the library's own runs when the shipped library is loaded or
// unloaded: its initialiser and finaliser lists hold only the C runtime's
// entries, and it registers no exit-time destructors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elf_image.h"

namespace {

// What crtbegin, crti and crtend put into every shared library.
const std::set<std::string> kRuntimeEntries = {"frame_dummy", "__do_global_dtors_aux", "_init", "_fini"};

// A sanitizer build adds its instrumentation's module constructors and
// destructors: GCC's at priority 99, clang's by their own names.
bool IsInstrumentation(const std::string& name) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (const char* prefix : {"_sub_I_00099_", "_sub_D_00099_", "asan.module_", "tsan.module_"})
        if (name.compare(0, std::string(prefix).size(), prefix) == 0) return true;
#endif
    (void)name;
    return false;
}

// An import of one of these means a destructor registered to run at exit or
// at unload: a static object's, a function-local static's or a thread's.
const std::set<std::string> kExitRegistrations = {"__cxa_atexit", "atexit", "__cxa_thread_atexit",
                                                  "__cxa_thread_atexit_impl", "on_exit"};

TEST(LoadTimeTest, OnlyTheRuntimeRunsAtLoadAndUnload) {
    const kro_test::ElfLoadTime elf = kro_test::ReadLoadTime(KRO_LIBRARY_FILE);
    ASSERT_TRUE(elf.error.empty()) << elf.error;
    ASSERT_TRUE(elf.hasSymbolTable) << "the library has no symbol table to name its entries";

    std::set<std::string> runtimeSeen;
    for (const kro_test::LoadTimeEntry& e : elf.entries) {
        if (kRuntimeEntries.count(e.symbol) != 0) {
            runtimeSeen.insert(e.symbol);
            continue;
        }
        if (IsInstrumentation(e.symbol)) continue;
        ADD_FAILURE() << e.where << " runs "
                      << (e.symbol.empty() ? "an unnamed function at 0x" + std::to_string(e.address)
                                           : e.symbol);
    }
    // The reader found the lists at all: the runtime always has entries there.
    EXPECT_EQ(runtimeSeen.count("frame_dummy"), 1u);
    EXPECT_EQ(runtimeSeen.count("__do_global_dtors_aux"), 1u);

    for (const std::string& name : elf.imports)
        EXPECT_EQ(kExitRegistrations.count(name), 0u) << "the library imports " << name;
}

}  // namespace
