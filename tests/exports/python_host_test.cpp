// The shipped library in hosts that link no libpython: it needs nothing
// beyond the C and C++ runtimes, loads with RTLD_NOW, and its export finds
// an interpreter that the host loads afterwards (RTLD_GLOBAL), once that
// interpreter is initialised. This program links no Python: it loads the
// libpython named by KRO_PYTHON_LIBRARY (default: the one CMake found) and
// reaches it through dlsym, as such a host would.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "library_state.h"
#include "loader.h"
#include "log_capture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GCC 12's LeakSanitizer crashes at exit while scanning the thread-local
// block of a library loaded into a process that runs an interpreter.
// Thread-local storage is left out of the roots for this binary: a block
// reachable only from it would be reported, so no leak is hidden.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
// The C library keeps the old global scope when dlopen(RTLD_GLOBAL) grows
// it, on purpose: other threads may still be reading it.
extern "C" const char* __lsan_default_suppressions() { return "leak:add_to_global_resize\n"; }

namespace {

const char kMissing[] = "[GetRawDecodeParamsDict] no Python interpreter in the process, no dictionary";
const char kNotInitialized[] =
    "[GetRawDecodeParamsDict] the Python interpreter is not initialized, no dictionary";

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct DynamicSymbols {
    std::vector<std::string> needed;     // DT_NEEDED
    std::vector<std::string> undefined;  // strong undefined symbols
    std::set<std::string> defined;
};

// The dynamic section and dynamic symbol table of an ELF shared object.
DynamicSymbols ReadDynamic(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DynamicSymbols out;
    if (file.size() < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    auto section = [&](int i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
        return sh;
    };
    for (int i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        const Elf64_Shdr strtab = section(static_cast<int>(sh.sh_link));
        const char* strings = file.data() + strtab.sh_offset;
        if (sh.sh_type == SHT_DYNAMIC) {
            for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Dyn); ++k) {
                Elf64_Dyn dyn;
                std::memcpy(&dyn, file.data() + sh.sh_offset + k * sizeof(Elf64_Dyn), sizeof(dyn));
                if (dyn.d_tag == DT_NEEDED) out.needed.push_back(strings + dyn.d_un.d_val);
            }
        } else if (sh.sh_type == SHT_DYNSYM) {
            for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
                Elf64_Sym sym;
                std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(sym));
                if (sym.st_shndx == SHN_UNDEF) {
                    if (ELF64_ST_BIND(sym.st_info) == STB_GLOBAL)
                        out.undefined.push_back(strings + sym.st_name);
                } else {
                    out.defined.insert(strings + sym.st_name);
                }
            }
        }
    }
    return out;
}

// nm -D --undefined-only, resolved against the libraries it names: every
// symbol comes from a runtime, none (no Python's) is left to the host.
TEST(PythonHostLinkTest, LibraryNeedsNothingBeyondTheRuntimes) {
    const DynamicSymbols dyn = ReadDynamic(KRO_LIBRARY_FILE);
    ASSERT_FALSE(dyn.needed.empty()) << "no dynamic section read from " << KRO_LIBRARY_FILE;
    ASSERT_FALSE(dyn.undefined.empty()) << "no dynamic symbols read from " << KRO_LIBRARY_FILE;
    // The C and C++ runtimes, the loader, and the sanitizers' runtimes in
    // those builds.
    const std::regex runtime(
        R"(^(lib(c|m|dl|pthread|rt|stdc\+\+|gcc_s|asan|ubsan|tsan|lsan)\.so\.[0-9]+|ld-linux-x86-64\.so\.2)$)");
    // This program runs on the same runtimes: each symbol must be defined
    // by one of the libraries the library names.
    std::map<std::string, std::string> paths;  // file name -> loaded path
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            (*static_cast<std::map<std::string, std::string>*>(
                data))[path.substr(path.find_last_of('/') + 1)] = path;
            return 0;
        },
        &paths);
    std::set<std::string> provided;
    for (const std::string& name : dyn.needed) {
        EXPECT_TRUE(std::regex_match(name, runtime)) << "needs " << name;
        ASSERT_EQ(paths.count(name), 1u) << name << " is not loaded in this program";
        const DynamicSymbols lib = ReadDynamic(paths[name]);
        EXPECT_FALSE(lib.defined.empty()) << "no symbols read from " << paths[name];
        provided.insert(lib.defined.begin(), lib.defined.end());
    }
    std::vector<std::string> unresolved;
    for (const std::string& symbol : dyn.undefined)
        if (provided.count(symbol) == 0) unresolved.push_back(symbol);
    EXPECT_THAT(unresolved, IsEmpty());
}

// The Python functions this host calls itself, looked up in the libpython
// it loaded.
struct Python {
    void* module = nullptr;
    void (*InitializeEx)(int) = nullptr;
    int (*DictNext)(PyObject*, long*, PyObject**, PyObject**) = nullptr;
    PyObject* (*DictGetItemString)(PyObject*, const char*) = nullptr;
    const char* (*AsUtf8)(PyObject*) = nullptr;
    PyObject* (*TupleGetItem)(PyObject*, long) = nullptr;
    double (*FloatAsDouble)(PyObject*) = nullptr;
    void (*DecRef)(PyObject*) = nullptr;

    bool Load(const std::string& file) {
        module = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (module == nullptr) return false;
        Find(InitializeEx, "Py_InitializeEx");
        Find(DictNext, "PyDict_Next");
        Find(DictGetItemString, "PyDict_GetItemString");
        Find(AsUtf8, "PyUnicode_AsUTF8");
        Find(TupleGetItem, "PyTuple_GetItem");
        Find(FloatAsDouble, "PyFloat_AsDouble");
        Find(DecRef, "Py_DecRef");
        return InitializeEx && DictNext && DictGetItemString && AsUtf8 && TupleGetItem && FloatAsDouble &&
               DecRef;
    }
    template <typename F>
    void Find(F*& f, const char* name) {
        f = reinterpret_cast<F*>(dlsym(module, name));
    }
    std::string Text(PyObject* o) const {
        const char* utf8 = o != nullptr ? AsUtf8(o) : nullptr;
        return utf8 != nullptr ? utf8 : "<not a str>";
    }
};

// A host that loads the library the strict way (RTLD_NOW) and creates one
// image buffer through the exports.
class PythonHostTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        ASSERT_TRUE(library.Loaded()) << library.Error();
        auto create = reinterpret_cast<IBufferAllocator* (*)()>(library.Find("CreateKroBufferAllocator"));
        destroy = reinterpret_cast<void (*)(IBufferAllocator*)>(library.Find("DeleteKroBufferAllocator"));
        ASSERT_TRUE(create != nullptr && destroy != nullptr);
        allocator = create();
        IImageBuffer* image = nullptr;
        ASSERT_EQ(allocator->CreateImageBuffer(&image, 2, 2, 4, Contiguous), KRO_S_OK);
        buffer = static_cast<CZEMImageBuffer*>(image);
    }
    void TearDown() override {
        if (buffer != nullptr) {
            EXPECT_EQ(buffer->Release(), 0);
        }
        if (allocator != nullptr) destroy(allocator);
        LibraryTest::TearDown();
    }
    kro_test::Library library{KRO_LIBRARY_FILE};
    void (*destroy)(IBufferAllocator*) = nullptr;
    IBufferAllocator* allocator = nullptr;
    CZEMImageBuffer* buffer = nullptr;
};

// These cases need a process without Python. An interpreter, once loaded,
// stays: in a run of several cases in one process (the suite run by hand,
// shuffled) a case after the one that loads it cannot be made.
#define SKIP_ONCE_PYTHON_IS_LOADED()                                                       \
    do {                                                                                   \
        if (dlsym(RTLD_DEFAULT, "Py_IsInitialized") != nullptr)                            \
            GTEST_SKIP() << "this process has loaded a Python already, an earlier case's"; \
    } while (0)

TEST_F(PythonHostTest, WithoutAnyInterpreterTheExportAnswersNullAndSaysWhy) {
    SKIP_ONCE_PYTHON_IS_LOADED();
    kro_test::LogCapture log;
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"), ElementsAre(HasSubstr(kMissing)));
}

// The lookup that fails is made again at the next call: the interpreter
// loaded after the library, then initialised, is found.
TEST_F(PythonHostTest, InterpreterLoadedAfterTheLibraryIsFoundOnceInitialized) {
    SKIP_ONCE_PYTHON_IS_LOADED();
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);

    Python py;
    const std::string file = Env("KRO_PYTHON_LIBRARY", KRO_PYTHON_LIBRARY_FILE);
    ASSERT_TRUE(py.Load(file)) << file << ": " << dlerror();
    kro_test::LogCapture log;
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"), ElementsAre(HasSubstr(kNotInitialized)));

    // With the C library's malloc, the sanitizers see every Python block.
    setenv("PYTHONMALLOC", "malloc", 1);
    py.InitializeEx(0);
    uint8_t make[] = "Kroa";
    RawDecodeParams params;
    std::memset(&params, 0, sizeof(params));
    params.m_fScale[3] = 2.5f;
    params.m_pMake = make;
    params.m_nMakeLength = sizeof(make);
    buffer->SetRawDecodeParams(&params);
    log.Clear();
    PyObject* dict = buffer->GetRawDecodeParamsDict();
    ASSERT_NE(dict, nullptr);
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"), IsEmpty());
    std::vector<std::string> keys;
    long pos = 0;
    PyObject *key, *value;
    while (py.DictNext(dict, &pos, &key, &value)) keys.push_back(py.Text(key));
    EXPECT_THAT(keys, ElementsAreArray({"WhitePointXYZ", "Daylight", "Camera", "Scale", "CameraXYZ",
                                        "RawSrcType", "HalfDecode", "strMake", "strModel", "nInterpolateType",
                                        "strLoadrawType", "nLoadrawSubType"}));
    EXPECT_EQ(py.Text(py.DictGetItemString(dict, "strMake")), "Kroa");
    PyObject* scale = py.DictGetItemString(dict, "Scale");
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(py.FloatAsDouble(py.TupleGetItem(scale, 3)), 2.5);
    py.DecRef(dict);
}

}  // namespace
