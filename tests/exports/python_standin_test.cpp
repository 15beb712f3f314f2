// The export's binding to the host's Python, against a stand-in runtime built
// by the test tree (python_standin.cpp): on Windows it is the python3.dll
// that the lookup finds among the loaded modules, on POSIX a library loaded
// into the global scope. The stand-in records every call and counts its
// objects' references; it shows which functions are called, in what order,
// with which formats, and that nothing is left alive. The values a real
// interpreter makes of them are tested against real interpreters on Linux
// (tests/image/python_export_test.cpp, python_host_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KroBufferAllocator.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "loader.h"
#include "log_capture.h"
#include "platform/fault.h"
#include "raw_params.h"

#if defined(_WIN32)
#include "KroPlatformTypes.h"  // <windows.h>, lean
#else
#include <dlfcn.h>
#endif

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const char kMissing[] = "[GetRawDecodeParamsDict] no Python interpreter in the process, no dictionary";
const char kNotInitialized[] =
    "[GetRawDecodeParamsDict] the Python interpreter is not initialized, no dictionary";

// Loading as a host loads its interpreter: into the global scope on POSIX;
// beside the program on Windows, where the build puts the stand-in.
void* LoadRuntime(const char* file) {
#if defined(_WIN32)
    return LoadLibraryA(file);
#else
    return dlopen(file, RTLD_NOW | RTLD_GLOBAL);
#endif
}
void* Symbol(void* module, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}
bool RuntimeLoaded(const char* file) {
#if defined(_WIN32)
    return GetModuleHandleA(file) != nullptr;
#else
    void* module = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) dlclose(module);
    return module != nullptr;
#endif
}

// One loaded stand-in and its controls. Never unloaded: the library keeps
// what it found.
struct StandIn {
    explicit StandIn(const char* file) : module(LoadRuntime(file)) {
        if (module == nullptr) return;
        Reset = reinterpret_cast<void (*)(int)>(Symbol(module, "StandInReset"));
        FailCall = reinterpret_cast<void (*)(int)>(Symbol(module, "StandInFailCall"));
        Failed = reinterpret_cast<int (*)()>(Symbol(module, "StandInFailed"));
        Live = reinterpret_cast<int (*)()>(Symbol(module, "StandInLive"));
        Refs = reinterpret_cast<int (*)(PyObject*)>(Symbol(module, "StandInRefs"));
        CallsText = reinterpret_cast<size_t (*)(char*, size_t)>(Symbol(module, "StandInCalls"));
        DecRef = reinterpret_cast<void (*)(PyObject*)>(Symbol(module, "Py_DecRef"));
    }
    bool Ready() const {
        return module != nullptr && Reset && FailCall && Failed && Live && Refs && CallsText;
    }
    std::vector<std::string> Calls() const {
        std::string text(CallsText(nullptr, 0) + 1, '\0');
        text.resize(CallsText(&text[0], text.size()));
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void* module;
    void (*Reset)(int) = nullptr;
    void (*FailCall)(int) = nullptr;
    int (*Failed)() = nullptr;
    int (*Live)() = nullptr;
    int (*Refs)(PyObject*) = nullptr;
    size_t (*CallsText)(char*, size_t) = nullptr;
    void (*DecRef)(PyObject*) = nullptr;
};

class PythonBindingTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        registry.EnableMessages();
        buffer = new kro::ImageBuffer();
        ASSERT_NE(buffer->m_pRawDecodeParams, nullptr);
    }
    void TearDown() override {
        buffer->Release();
        LibraryTest::TearDown();
    }
    kro::ImageBuffer* buffer = nullptr;
};

// Before any Python is loaded: null, and the reason in the log, at every
// call (each is a fresh lookup).
TEST_F(PythonBindingTest, WithoutPythonTheExportAnswersNullAndSaysWhy) {
    if (RuntimeLoaded(KRO_STANDIN_FILE))
        GTEST_SKIP() << "needs a process that has loaded no Python runtime yet";
    kro_test::LogCapture log;
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);
    EXPECT_EQ(buffer->GetRawDecodeParamsDict(), nullptr);
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"),
                ElementsAre(HasSubstr(kMissing), HasSubstr(kMissing)));
}

class StandInTest : public PythonBindingTest {
protected:
    void SetUp() override {
        PythonBindingTest::SetUp();
        ASSERT_TRUE(standIn.Ready()) << "stand-in " << KRO_STANDIN_FILE << " not loaded";
        standIn.Reset(1);
    }
    PyObject* Export() { return buffer->GetRawDecodeParamsDict(); }
    StandIn standIn{KRO_STANDIN_FILE};
};

// A host that loads its interpreter after the library, and initialises it
// later still: each call looks again until it finds one that is running.
TEST_F(StandInTest, LoadedButNotInitializedAsksOnlyWhetherItIs) {
    standIn.Reset(0);
    kro_test::LogCapture log;
    EXPECT_EQ(Export(), nullptr);
    EXPECT_THAT(standIn.Calls(), ElementsAre("Py_IsInitialized() -> 0"));
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"), ElementsAre(HasSubstr(kNotInitialized)));

    standIn.Reset(1);
    log.Clear();
    PyObject* dict = Export();
    ASSERT_NE(dict, nullptr);
    standIn.DecRef(dict);
    EXPECT_EQ(standIn.Live(), 0);
    EXPECT_THAT(log.Matching("GetRawDecodeParamsDict"), IsEmpty());
}

// The calls a real interpreter would see, written out from the algorithm:
// ids are the stand-in's objects in the order they are made.
class Script {
public:
    int New(const std::string& call) {
        const int id = m_next++;
        m_lines.push_back(call + " -> #" + std::to_string(id));
        return id;
    }
    void Add(const std::string& line) { m_lines.push_back(line); }
    int FloatTuple(const float* values, int n) {
        const int tuple = New("PyTuple_New(" + std::to_string(n) + ")");
        for (int i = 0; i < n; ++i) {
            const int item = New("Py_BuildValue(\"f\", " + Number(values[i]) + ")");
            Add("PyTuple_SetItem(" + Ref(tuple) + ", " + std::to_string(i) + ", " + Ref(item) + ") -> 0");
        }
        return tuple;
    }
    static std::string Ref(int id) { return "#" + std::to_string(id); }
    static std::string Number(double d) {
        char text[40];
        std::snprintf(text, sizeof(text), "%.9g", d);
        return text;
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    int m_next = 1;
    std::vector<std::string> m_lines;
};

TEST_F(StandInTest, ExportMakesItsCallsInOrderWithTheirFormats) {
    uint8_t make[] = "Kroa", model[] = "Z7", type[] = "lossless";
    RawDecodeParams params;
    kro_test::FillRawNumbers(params);
    params.m_pMake = make;
    params.m_nMakeLength = sizeof(make);
    params.m_pModel = model;
    params.m_nModelLength = sizeof(model);
    params.m_pLoadrawType = type;
    params.m_nLoadrawTypeLength = sizeof(type);
    buffer->SetRawDecodeParams(&params);

    Script s;
    s.Add("Py_IsInitialized() -> 1");
    const int white = s.FloatTuple(params.m_fWhitePointXYZ, 3);
    const int daylight = s.FloatTuple(params.m_fDaylight, 4);
    const int camera = s.FloatTuple(params.m_fCamera, 4);
    const int scale = s.FloatTuple(params.m_fScale, 4);
    const int matrix = s.New("PyDict_New()");
    for (int k = 0; k < 4; ++k) {
        const int row = s.FloatTuple(params.m_fCameraXYZ[k], 3);
        const int key = s.New("Py_BuildValue(\"i\", " + std::to_string(k) + ")");
        s.Add("PyDict_SetItem(" + Script::Ref(matrix) + ", " + Script::Ref(key) + ", " + Script::Ref(row) +
              ") -> 0");
        s.Add("Py_DecRef(" + Script::Ref(key) + ")");
        s.Add("Py_DecRef(" + Script::Ref(row) + ")");
    }
    s.New(
        "Py_BuildValue(\"{u:N, u:N, u:N, u:N, u:N, u:i, u:b, u:s, u:s, u:i, u:s, u:i}\", "
        "u\"WhitePointXYZ\", " +
        Script::Ref(white) + ", u\"Daylight\", " + Script::Ref(daylight) + ", u\"Camera\", " +
        Script::Ref(camera) + ", u\"Scale\", " + Script::Ref(scale) + ", u\"CameraXYZ\", " +
        Script::Ref(matrix) +
        ", u\"RawSrcType\", -3, u\"HalfDecode\", 1, u\"strMake\", \"Kroa\", u\"strModel\", \"Z7\", "
        "u\"nInterpolateType\", 2, u\"strLoadrawType\", \"lossless\", u\"nLoadrawSubType\", 70000)");

    PyObject* dict = Export();
    ASSERT_NE(dict, nullptr);
    EXPECT_THAT(standIn.Calls(), ElementsAreArray(s.Lines()));
    // The caller holds the only reference to the dictionary, which holds
    // everything else: releasing it frees it all.
    EXPECT_EQ(standIn.Refs(dict), 1);
    standIn.DecRef(dict);
    EXPECT_EQ(standIn.Live(), 0);
}

TEST_F(StandInTest, BufferWithoutTheRecordBuildsAnEmptyDictionary) {
    kro::fault::FailNth(kro::fault::Op::Heap, 2);
    kro::ImageBuffer* bare = new kro::ImageBuffer();
    ASSERT_EQ(bare->m_pRawDecodeParams, nullptr);
    PyObject* dict = bare->GetRawDecodeParamsDict();
    EXPECT_NE(dict, nullptr);
    EXPECT_THAT(standIn.Calls(), ElementsAre("Py_IsInitialized() -> 1", "Py_BuildValue(\"{}\") -> #1"));
    standIn.DecRef(dict);
    bare->Release();
}

// Each fallible call failed in turn, as the interpreter fails them: null,
// and no object of the export's left alive, until the export succeeds.
TEST_F(StandInTest, EveryFailingCallGivesNullAndLeavesNothingAlive) {
    int failures = 0;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("fallible call " + std::to_string(n));
        standIn.Reset(1);
        standIn.FailCall(n);
        PyObject* dict = Export();
        if (!standIn.Failed()) {
            ASSERT_NE(dict, nullptr);
            EXPECT_EQ(standIn.Refs(dict), 1);
            standIn.DecRef(dict);
            EXPECT_EQ(standIn.Live(), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(dict, nullptr);
        EXPECT_EQ(standIn.Live(), 0);
        for (const std::string& call : standIn.Calls()) EXPECT_THAT(call, Not(HasSubstr("!!")));
    }
    // Eight tuples, their 27 items each made and placed, the matrix, its four
    // keys each made and inserted, the result.
    EXPECT_EQ(failures, 8 + 27 * 2 + 1 + 4 * 2 + 1);
}

// The temporary text copies cannot be made: the interpreter's memory error,
// before any object is made.
TEST_F(StandInTest, TextCopyOutOfMemoryRaisesMemoryErrorFirst) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("text copy " + std::to_string(n));
        standIn.Reset(1);
        kro::fault::FailNth(kro::fault::Op::Heap, n);
        EXPECT_EQ(Export(), nullptr);
        kro::fault::FailNth(kro::fault::Op::Heap, 0);
        EXPECT_THAT(standIn.Calls(), ElementsAre("Py_IsInitialized() -> 1", "PyErr_NoMemory() -> null"));
    }
}

// Callers holding their own interpreters' locks may race on the first lookup.
TEST_F(StandInTest, ConcurrentFirstCallsAllGetTheirDictionaries) {
    constexpr int kThreads = 8;
    std::vector<kro::ImageBuffer*> buffers;
    for (int i = 0; i < kThreads; ++i) buffers.push_back(new kro::ImageBuffer());
    std::vector<PyObject*> results(kThreads, nullptr);
    std::atomic<int> waiting{kThreads};
    std::vector<kro_test::BoundedThread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            results[i] = buffers[i]->GetRawDecodeParamsDict();
        });
    }
    kro_test::JoinAll(threads, "the threads");
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(results[i], nullptr) << "thread " << i;
        standIn.DecRef(results[i]);
        buffers[i]->Release();
    }
    EXPECT_EQ(standIn.Live(), 0);
}

// The shipped library, as a host loads it, binds to the same runtime.
TEST_F(StandInTest, ShippedLibraryBuildsItsDictionaryInTheLoadedRuntime) {
    kro_test::Library library(KRO_LIBRARY_FILE);
    ASSERT_TRUE(library.Loaded()) << library.Error();
    auto create = reinterpret_cast<IBufferAllocator* (*)()>(library.Find("CreateKroBufferAllocator"));
    auto destroy = reinterpret_cast<void (*)(IBufferAllocator*)>(library.Find("DeleteKroBufferAllocator"));
    ASSERT_TRUE(create != nullptr && destroy != nullptr);
    IBufferAllocator* allocator = create();
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateImageBuffer(&image, 2, 2, 4, Contiguous), KRO_S_OK);
    PyObject* dict = static_cast<kro::ImageBuffer*>(image)->GetRawDecodeParamsDict();
    ASSERT_NE(dict, nullptr);
    const std::vector<std::string> calls = standIn.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "Py_IsInitialized() -> 1");
    EXPECT_THAT(calls.back(), HasSubstr("u\"nLoadrawSubType\", 0) -> #"));
    EXPECT_EQ(standIn.Refs(dict), 1);
    standIn.DecRef(dict);
    EXPECT_EQ(standIn.Live(), 0);
    EXPECT_EQ(image->Release(), 0);
    destroy(allocator);
}

#if defined(_WIN32)
// No python3.dll: a versioned Python DLL is found among the loaded modules,
// past a python3*.dll that lacks the functions.
TEST_F(PythonBindingTest, VersionedPythonDllIsFoundByEnumeration) {
    if (RuntimeLoaded("python3.dll")) GTEST_SKIP() << "needs a process without python3.dll";
    StandIn decoy("python3_decoy.dll");
    ASSERT_TRUE(decoy.Ready());
    StandIn versioned("python312.dll");
    ASSERT_TRUE(versioned.Ready());
    decoy.Reset(1);
    versioned.Reset(1);
    PyObject* dict = buffer->GetRawDecodeParamsDict();
    ASSERT_NE(dict, nullptr);
    EXPECT_THAT(decoy.Calls(), IsEmpty());
    EXPECT_EQ(versioned.Calls().front(), "Py_IsInitialized() -> 1");
    versioned.DecRef(dict);
    EXPECT_EQ(versioned.Live(), 0);
}
#endif

}  // namespace
