// The shipped library in a host that embeds Python: it names no libpython of
// its own, and its export binds to the host's interpreter when loaded.
#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "../image/python_interpreter.h"
#include "library_state.h"
#include "loader.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// GCC 12's LeakSanitizer crashes at exit while scanning the thread-local
// block of a library loaded into a process whose interpreter allocates with
// malloc. Thread-local storage is left out of the roots for this binary: a
// block reachable only from it would be reported, so no leak is hidden.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

namespace {

// The library file under test; KRO_HOST_LIBRARY may name another build of
// it (e.g. one built against another Python's headers).
std::string LibraryFile() {
    const char* other = std::getenv("KRO_HOST_LIBRARY");
    return other != nullptr && *other != '\0' ? other : KRO_LIBRARY_FILE;
}

// DT_NEEDED entries of an ELF shared object.
std::vector<std::string> NeededLibraries(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> needed;
    if (file.size() < sizeof(Elf64_Ehdr)) return needed;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    for (int i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
        if (sh.sh_type != SHT_DYNAMIC) continue;
        Elf64_Shdr strtab;
        std::memcpy(&strtab, file.data() + eh.e_shoff + sh.sh_link * sizeof(Elf64_Shdr), sizeof(strtab));
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Dyn); ++k) {
            Elf64_Dyn dyn;
            std::memcpy(&dyn, file.data() + sh.sh_offset + k * sizeof(Elf64_Dyn), sizeof(dyn));
            if (dyn.d_tag == DT_NEEDED) needed.push_back(file.data() + strtab.sh_offset + dyn.d_un.d_val);
        }
    }
    return needed;
}

class PythonHostTest : public kro_test::LibraryTest {};

TEST_F(PythonHostTest, LibraryNamesNoPythonOfItsOwn) {
    const std::vector<std::string> needed = NeededLibraries(LibraryFile());
    ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << LibraryFile();
    EXPECT_THAT(needed, Not(Contains(HasSubstr("python"))));
}

// RTLD_NOW: every symbol the library needs is bound at load, its Python
// symbols by this process's interpreter.
TEST_F(PythonHostTest, ExportBuildsTheDictionaryInTheHostsInterpreter) {
    kro_test::StartPython();
    kro_test::Library library(LibraryFile().c_str());
    ASSERT_TRUE(library.Loaded()) << library.Error();
    using CreateFn = IBufferAllocator* (*)();
    using DeleteFn = void (*)(IBufferAllocator*);
    auto create = reinterpret_cast<CreateFn>(library.Find("CreateKroBufferAllocator"));
    auto destroy = reinterpret_cast<DeleteFn>(library.Find("DeleteKroBufferAllocator"));
    ASSERT_TRUE(create != nullptr && destroy != nullptr);
    IBufferAllocator* allocator = create();
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateImageBuffer(&image, 2, 2, 4, Contiguous), KRO_S_OK);
    auto* buffer = static_cast<CZEMImageBuffer*>(image);

    uint8_t make[] = "Kroa";
    RawDecodeParams params;
    std::memset(&params, 0, sizeof(params));
    params.m_fScale[3] = 2.5f;
    params.m_pMake = make;
    params.m_nMakeLength = sizeof(make);
    buffer->SetRawDecodeParams(&params);
    PyObject* dict = buffer->GetRawDecodeParamsDict();
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(PyDict_Size(dict), 12);
    EXPECT_EQ(kro_test::Utf8(PyDict_GetItemString(dict, "strMake")), "Kroa");
    PyObject* scale = PyDict_GetItemString(dict, "Scale");
    ASSERT_TRUE(scale != nullptr && PyTuple_Check(scale));
    EXPECT_EQ(PyFloat_AsDouble(PyTuple_GetItem(scale, 3)), 2.5);
    Py_DECREF(dict);

    EXPECT_EQ(image->Release(), 0);
    destroy(allocator);
}

}  // namespace
