// The raw decode parameters as a dictionary of a real interpreter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "beside_holder.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/fault.h"
#include "python_interpreter.h"
#include "raw_params.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Exports a buffer's raw decode parameters to Python and checks the dictionary's keys, values,
// ownership and errors. A test usually fills a RawDecodeParams, hands it to SetRawDecodeParams,
// calls Export and reads the fixture's dict through Item, Text or Integer. Export drops the
// previous dictionary first, so pointers borrowed from it end there. Failure tests make an
// interpreter or library allocation fail, or supply bad text, and compare live block counts. The
// last tests export while another thread replaces the record or holds the buffer. The key list is
// in export order, and the tests compare it in that order.
const char* const kKeys[] = {"WhitePointXYZ", "Daylight",         "Camera",         "Scale",
                             "CameraXYZ",     "RawSrcType",       "HalfDecode",     "strMake",
                             "strModel",      "nInterpolateType", "strLoadrawType", "nLoadrawSubType"};

class PythonExportTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        kro_test::StartPython();
        buffer = new kro::ImageBuffer();
        // Tests copy this record by dereferencing it, so a missing one has to stop the test here.
        ASSERT_NE(buffer->m_pRawDecodeParams, nullptr);
    }
    // The interpreter outlives the test, so a dictionary or pending error left behind would carry
    // over into the next one.
    void TearDown() override {
        Py_CLEAR(dict);
        PyErr_Clear();
        buffer->Release();
        LibraryTest::TearDown();
    }
    // Exports into dict; true when a dictionary came back.
    bool Export() {
        // Clearing first means a failed export leaves dict null, and the old dictionary's blocks
        // are not counted against the new one.
        Py_CLEAR(dict);
        dict = buffer->GetRawDecodeParamsDict();
        return dict != nullptr;
    }
    // The reference is borrowed from dict and lasts until the next Export. A missing key gives
    // null.
    PyObject* Item(const char* key) const { return PyDict_GetItemString(dict, key); }
    std::string Text(const char* key) const { return kro_test::Utf8(Item(key)); }
    long Integer(const char* key) const {
        PyObject* value = Item(key);
        // The exact check also turns away True and False, whose type is a subclass of int.
        EXPECT_TRUE(value != nullptr && PyLong_CheckExact(value)) << key << " is not an int";
        return value != nullptr ? PyLong_AsLong(value) : -1;
    }
    void SetMake(const std::vector<uint8_t>& bytes) {
        // Starting from the current record changes the make alone and keeps the other fields as
        // they were.
        RawDecodeParams params = *buffer->m_pRawDecodeParams;
        hostMake = bytes;
        params.m_pMake = hostMake.data();
        params.m_nMakeLength = static_cast<int32_t>(hostMake.size());
        buffer->SetRawDecodeParams(&params);
    }

    kro::ImageBuffer* buffer = nullptr;
    PyObject* dict = nullptr;
    std::vector<uint8_t> hostMake;
};

// PyDict_Next walks in insertion order and lends its references, so the result can be compared as
// a sequence and nothing needs releasing.
std::vector<std::string> Keys(PyObject* dict) {
    std::vector<std::string> keys;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) keys.push_back(kro_test::Utf8(key));
    return keys;
}

// The floats of a tuple; a non-tuple or an item that is not a float fails.
std::vector<double> Floats(PyObject* tuple) {
    std::vector<double> values;
    EXPECT_TRUE(tuple != nullptr && PyTuple_CheckExact(tuple));
    // The expectation above records the failure but does not stop, so this return keeps the tuple
    // calls away from a null or another type.
    if (tuple == nullptr || !PyTuple_CheckExact(tuple)) return values;
    for (Py_ssize_t i = 0; i < PyTuple_Size(tuple); ++i) {
        PyObject* item = PyTuple_GetItem(tuple, i);
        EXPECT_TRUE(PyFloat_CheckExact(item)) << "item " << i;
        values.push_back(PyFloat_AsDouble(item));
    }
    return values;
}

// The size comes from the string, not from a terminator, so zero bytes inside it are kept.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(PythonExportTest, NewBufferExportsTwelveKeysOfZeroValues) {
    ASSERT_TRUE(Export());
    EXPECT_TRUE(PyDict_CheckExact(dict));
    EXPECT_THAT(Keys(dict), ElementsAreArray(kKeys));
    EXPECT_THAT(Floats(Item("WhitePointXYZ")), ElementsAre(0.0, 0.0, 0.0));
    for (const char* key : {"Daylight", "Camera", "Scale"})
        EXPECT_THAT(Floats(Item(key)), ElementsAre(0.0, 0.0, 0.0, 0.0)) << key;
    PyObject* matrix = Item("CameraXYZ");
    ASSERT_TRUE(matrix != nullptr && PyDict_CheckExact(matrix));
    Py_ssize_t pos = 0;
    PyObject *key, *row;
    long expectedKey = 0;
    while (PyDict_Next(matrix, &pos, &key, &row)) {
        ASSERT_TRUE(PyLong_CheckExact(key));
        EXPECT_EQ(PyLong_AsLong(key), expectedKey++);
        EXPECT_THAT(Floats(row), ElementsAre(0.0, 0.0, 0.0));
    }
    // Four rows with keys 0 to 3 leave the counter at 4. This also catches an empty matrix, for
    // which the loop checks nothing.
    EXPECT_EQ(expectedKey, 4);
    for (const char* key : {"RawSrcType", "HalfDecode", "nInterpolateType", "nLoadrawSubType"})
        EXPECT_EQ(Integer(key), 0) << key;
    for (const char* key : {"strMake", "strModel", "strLoadrawType"}) EXPECT_EQ(Text(key), "") << key;
}

TEST_F(PythonExportTest, FilledRecordExportsEveryValueInItsPlace) {
    // The lengths include the terminating zero: "Kroa" is 4 + 1 = 5. The model is three ASCII
    // characters, one two-byte character and the zero, which makes 6.
    std::vector<uint8_t> make = Bytes(std::string("Kroa", 5)), model = Bytes(std::string("Z7 \xC3\x9C", 6)),
                         type = Bytes(std::string("lossless", 9));
    RawDecodeParams params;
    kro_test::FillRawNumbers(params);
    params.m_pMake = make.data();
    params.m_nMakeLength = 5;
    params.m_pModel = model.data();
    params.m_nModelLength = 6;
    params.m_pLoadrawType = type.data();
    params.m_nLoadrawTypeLength = 9;
    buffer->SetRawDecodeParams(&params);

    ASSERT_TRUE(Export());
    EXPECT_THAT(Keys(dict), ElementsAreArray(kKeys));
    // The expected numbers in this test are exact in binary, so a float widened to a Python float
    // can be compared for equality.
    EXPECT_THAT(Floats(Item("WhitePointXYZ")), ElementsAre(0.25, 1.25, 2.25));
    EXPECT_THAT(Floats(Item("Daylight")), ElementsAre(1.5, 2.5, 3.5, 4.5));
    EXPECT_THAT(Floats(Item("Camera")), ElementsAre(-1.0, -2.0, -3.0, -4.0));
    EXPECT_THAT(Floats(Item("Scale")), ElementsAre(0.125, 0.25, 0.375, 0.5));
    PyObject* matrix = Item("CameraXYZ");
    ASSERT_NE(matrix, nullptr);
    for (long r = 0; r < 4; ++r) {
        PyObject* key = PyLong_FromLong(r);
        PyObject* row = PyDict_GetItem(matrix, key);
        // The key is a new reference and is dropped here, while the row is borrowed from the
        // matrix and stays valid.
        Py_DECREF(key);
        // Row 2 must read 20.5, 21.5, 22.5, so swapped rows and columns would show.
        EXPECT_THAT(Floats(row), ElementsAre(10.0 * r + 0.5, 10.0 * r + 1.5, 10.0 * r + 2.5)) << "row " << r;
    }
    EXPECT_EQ(Integer("RawSrcType"), -3);
    EXPECT_EQ(Integer("HalfDecode"), 1);
    EXPECT_EQ(Integer("nInterpolateType"), 2);
    // 70000 does not fit in 16 bits; a value cut to that width would come out as 4464.
    EXPECT_EQ(Integer("nLoadrawSubType"), 70000);
    EXPECT_EQ(Text("strMake"), "Kroa");
    EXPECT_EQ(Text("strModel"), "Z7 \xC3\x9C");
    EXPECT_EQ(Text("strLoadrawType"), "lossless");
}

// An integer holding the byte's value, never a boolean.
TEST_F(PythonExportTest, HalfDecodeIsTheBytesValueAsAnInteger) {
    // 1 is the value a boolean could pass for, and 200 would turn into -56 if the byte were read
    // as signed.
    for (uint8_t value : {uint8_t{1}, uint8_t{200}}) {
        RawDecodeParams params = *buffer->m_pRawDecodeParams;
        params.m_bHalfDecode = value;
        buffer->SetRawDecodeParams(&params);
        ASSERT_TRUE(Export());
        EXPECT_FALSE(PyBool_Check(Item("HalfDecode")));
        EXPECT_EQ(Integer("HalfDecode"), value);
    }
}

TEST_F(PythonExportTest, MakeFromFiveBytesThenEmptied) {
    SetMake(Bytes(std::string("Kroa", 5)));
    ASSERT_TRUE(Export());
    EXPECT_EQ(Text("strMake"), "Kroa");
    SetMake({});
    // A length of 0 makes the record drop its old array and hold null, which still exports as an
    // empty string.
    EXPECT_EQ(buffer->m_pRawDecodeParams->m_pMake, nullptr);
    ASSERT_TRUE(Export());
    EXPECT_EQ(Text("strMake"), "");
}

// The host's array holds exactly the stored length: the export reads no
// further (AddressSanitizer would see it) and stops at the first zero byte.
TEST_F(PythonExportTest, TextEndsAtItsFirstZeroOrItsStoredLength) {
    struct Case {
        std::string bytes;
        const char* exported;
    };
    // The explicit lengths keep the zeros inside the literals. "ABC" has no terminator and ends at
    // its length of 3; the five bytes A, B, 0, C, D end at the zero and give "AB"; a leading zero
    // gives an empty text.
    const Case cases[] = {{"ABC", "ABC"}, {std::string("AB\0CD", 5), "AB"}, {std::string("\0Z", 2), ""}};
    for (const Case& c : cases) {
        SetMake(Bytes(c.bytes));
        ASSERT_TRUE(Export());
        EXPECT_EQ(Text("strMake"), c.exported);
    }
}

TEST_F(PythonExportTest, HostArraysMayGoRightAfterTheCopy) {
    RawDecodeParams params = *buffer->m_pRawDecodeParams;
    const char* texts[] = {"Kroa", "Z7", "raw"};
    uint8_t* arrays[3];
    for (int i = 0; i < 3; ++i) {
        arrays[i] = new uint8_t[std::strlen(texts[i]) + 1];
        std::memcpy(arrays[i], texts[i], std::strlen(texts[i]) + 1);
    }
    params.m_pMake = arrays[0];
    params.m_nMakeLength = 5;
    params.m_pModel = arrays[1];
    params.m_nModelLength = 3;
    params.m_pLoadrawType = arrays[2];
    params.m_nLoadrawTypeLength = 4;
    buffer->SetRawDecodeParams(&params);
    for (uint8_t* array : arrays) {
        // Overwriting before freeing makes a kept pointer visible even without a sanitizer: "Kroa"
        // would read as "XXoa". Two bytes fit the shortest array, which has three.
        std::memset(array, 'X', 2);
        delete[] array;
    }
    ASSERT_TRUE(Export());
    EXPECT_EQ(Text("strMake"), "Kroa");
    EXPECT_EQ(Text("strModel"), "Z7");
    EXPECT_EQ(Text("strLoadrawType"), "raw");
}

// The dictionary is the only holder of everything it contains, and releasing
// it returns every block the export took.
TEST_F(PythonExportTest, ReferenceCountsShowNoLeak) {
    SetMake(Bytes(std::string("Kroa", 5)));
    kro_test::PythonAllocations allocations;
    // Collecting before both readings keeps old garbage and free lists out of the difference.
    kro_test::CollectPython();
    const long long before = allocations.Live();
    ASSERT_TRUE(Export());
    EXPECT_EQ(Py_REFCNT(dict), 1);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // The loop only borrows keys and values, so it adds nothing to the counts it checks.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const std::string name = kro_test::Utf8(key);
        EXPECT_EQ(Py_REFCNT(key), 1) << name;
        if (PyLong_CheckExact(value)) continue;                                   // small integers are shared
        if (PyUnicode_Check(value) && PyUnicode_GetLength(value) == 0) continue;  // so is ""
        EXPECT_EQ(Py_REFCNT(value), 1) << name;
        if (PyTuple_CheckExact(value)) {
            for (Py_ssize_t i = 0; i < PyTuple_Size(value); ++i)
                EXPECT_EQ(Py_REFCNT(PyTuple_GetItem(value, i)), 1) << name << "[" << i << "]";
        }
        if (PyDict_CheckExact(value)) {
            Py_ssize_t rowPos = 0;
            PyObject *rowKey, *row;
            while (PyDict_Next(value, &rowPos, &rowKey, &row)) {
                EXPECT_EQ(Py_REFCNT(row), 1) << name;
                for (Py_ssize_t i = 0; i < 3; ++i) EXPECT_EQ(Py_REFCNT(PyTuple_GetItem(row, i)), 1) << name;
            }
        }
    }
    // The dictionary has to go before the second reading. It also becomes null, so TearDown has
    // nothing left to release.
    Py_CLEAR(dict);
    kro_test::CollectPython();
    EXPECT_EQ(allocations.Live(), before);
}

TEST_F(PythonExportTest, InvalidUtf8GivesNullWithTheErrorSetAndLeaksNothing) {
    // Each text is the bad one in turn, because a later failure leaves more finished objects for
    // the export to release.
    for (int field = 0; field < 3; ++field) {
        SCOPED_TRACE("text " + std::to_string(field));
        // 0xFF cannot occur in UTF-8, so decoding fails at the second byte.
        std::vector<uint8_t> bad = {'K', 0xFF, 0xFE, 0};
        RawDecodeParams params = *buffer->m_pRawDecodeParams;
        uint8_t** arrays[] = {&params.m_pMake, &params.m_pModel, &params.m_pLoadrawType};
        int32_t* lengths[] = {&params.m_nMakeLength, &params.m_nModelLength, &params.m_nLoadrawTypeLength};
        for (int i = 0; i < 3; ++i) {
            *arrays[i] = nullptr;
            *lengths[i] = 0;
        }
        *arrays[field] = bad.data();
        *lengths[field] = static_cast<int32_t>(bad.size());
        buffer->SetRawDecodeParams(&params);

        kro_test::PythonAllocations allocations;
        for (int round = 0; round < 2; ++round) {  // the first warms the interpreter's caches
            kro_test::CollectPython();
            const long long before = allocations.Live();
            EXPECT_FALSE(Export());
            ASSERT_NE(PyErr_Occurred(), nullptr);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
            // The pending exception owns Python blocks itself and would be counted as a leak if it
            // were still set at the reading below.
            PyErr_Clear();
            kro_test::CollectPython();
            if (round == 1) {
                EXPECT_EQ(allocations.Live(), before);
            }
        }
    }
}

// Every allocation the interpreter makes for the export, failed in turn: each
// gives null with the error set and leaves no block behind, until the export
// succeeds.
TEST_F(PythonExportTest, InterpreterAllocationFailuresGiveNullAndLeakNothing) {
    RawDecodeParams params = *buffer->m_pRawDecodeParams;
    std::vector<uint8_t> make = Bytes(std::string("Kroa", 5)), model = Bytes(std::string("Z7", 3));
    params.m_pMake = make.data();
    params.m_nMakeLength = 5;
    params.m_pModel = model.data();
    params.m_nModelLength = 3;
    params.m_nRawSrcType = 1000;  // beyond the shared small integers
    params.m_nInterpolateType = 1001;
    params.m_nLoadrawSubType = 1002;
    for (int i = 0; i < 4; ++i) params.m_fScale[i] = 1.5f;
    buffer->SetRawDecodeParams(&params);

    kro_test::PythonAllocations allocations;
    int failures = 0;
    // Each n fails one allocation further into the export. If an export makes N of them, n = N + 1
    // no longer fires and the loop ends in the success branch; 1000 is a bound for an export that
    // keeps failing.
    for (int n = 1; n < 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        long long before = 0;
        bool failed = false;
        for (int round = 0; round < 2; ++round) {  // the first warms the interpreter's caches
            kro_test::CollectPython();
            before = allocations.Live();
            // The hook is armed after the reading and disarmed straight after the export, so the
            // collection calls around it cannot use up the count or fail themselves.
            allocations.FailNth(n);
            Export();
            failed = allocations.Failed();
            allocations.FailNth(0);
            // When nothing failed, dict holds a finished dictionary, which the checks after the
            // rounds need.
            if (!failed) break;
            EXPECT_EQ(dict, nullptr);
            EXPECT_NE(PyErr_Occurred(), nullptr);
            PyErr_Clear();
            kro_test::CollectPython();
            if (round == 1) {
                EXPECT_EQ(allocations.Live(), before);
            }
        }
        if (!failed) {
            ASSERT_NE(dict, nullptr);
            EXPECT_EQ(PyDict_Size(dict), 12);
            EXPECT_EQ(Text("strMake"), "Kroa");
            break;
        }
        ++failures;
    }
    // Twelve keys, 27 floats, 8 tuples and 2 dictionaries already come to 49 objects, so 40 leaves
    // some room.
    EXPECT_GT(failures, 40) << "the export makes dozens of objects; the hook saw too few";
}

TEST_F(PythonExportTest, TextCopyOutOfMemoryGivesNullWithMemoryError) {
    kro_test::PythonAllocations allocations;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("text copy " + std::to_string(n));
        kro_test::CollectPython();
        const long long before = allocations.Live();
        // This fails the library's own heap, not the interpreter's allocator. The texts are empty
        // in this test, yet each of the three copies must still be able to fail.
        kro::fault::FailNth(kro::fault::Op::Heap, n);
        EXPECT_FALSE(Export());
        kro::fault::FailNth(kro::fault::Op::Heap, 0);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
        PyErr_Clear();
        kro_test::CollectPython();
        EXPECT_EQ(allocations.Live(), before);
    }
}

TEST_F(PythonExportTest, BufferWithoutTheRecordExportsAnEmptyDictionary) {
    // The second heap allocation from here is the one for the record, so the object itself is
    // built but its record pointer stays null.
    kro::fault::FailNth(kro::fault::Op::Heap, 2);
    kro::ImageBuffer* bare = new kro::ImageBuffer();
    ASSERT_EQ(bare->m_pRawDecodeParams, nullptr);
    PyObject* empty = bare->GetRawDecodeParamsDict();
    // Having no record is not an error: the caller gets a dictionary it owns, where null would
    // mean a raised exception.
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(PyDict_CheckExact(empty));
    EXPECT_EQ(PyDict_Size(empty), 0);
    Py_DECREF(empty);
    bare->Release();
}

}  // namespace

// A record replaced on another thread while this one exports it: each
// dictionary shows one whole record, and the export never reads texts the
// copy frees (ASan, TSan).
TEST_F(PythonExportTest, ExportWhileAnotherThreadReplacesTheRecord) {
    // The two records differ in both texts and in their lengths, so a mix of old and new parts
    // cannot match either one.
    const std::string makes[] = {"Kroa", std::string(200, 'M')};
    const std::string models[] = {"k", std::string(300, 'm')};
    std::vector<uint8_t> hostTexts[4] = {Bytes(makes[0]), Bytes(models[0]), Bytes(makes[1]),
                                         Bytes(models[1])};
    RawDecodeParams records[2];
    for (int i = 0; i < 2; ++i) {
        kro_test::FillRawNumbers(records[i]);
        // This number marks which record a dictionary came from. It must follow FillRawNumbers,
        // which sets the same field to 2.
        records[i].m_nInterpolateType = i;
        records[i].m_pMake = hostTexts[2 * i].data();
        records[i].m_nMakeLength = static_cast<int32_t>(hostTexts[2 * i].size());
        records[i].m_pModel = hostTexts[2 * i + 1].data();
        records[i].m_nModelLength = static_cast<int32_t>(hostTexts[2 * i + 1].size());
    }
    // A new buffer also has the number 0 but empty texts, so an export before the setter's first
    // call would be counted as mixed.
    buffer->SetRawDecodeParams(&records[0]);
    kro_test::BoundedThread setter([&] {
        for (int round = 0; round < 3000; ++round) buffer->SetRawDecodeParams(&records[round % 2]);
    });
    int mixed = 0;
    for (int round = 0; round < 3000 && mixed == 0; ++round) {
        ASSERT_TRUE(Export());
        // The number picks the texts that must go with it: 1 calls for the 200-letter make and the
        // 300-letter model.
        const long which = Integer("nInterpolateType");
        ASSERT_TRUE(which == 0 || which == 1);
        if (Text("strMake") != makes[which] || Text("strModel") != models[which]) ++mixed;
    }
    // The setter uses the buffer and the local records, so it must finish before the test ends and
    // TearDown releases the buffer.
    setter.Join("the setter thread");
    EXPECT_EQ(mixed, 0) << "a dictionary held parts of two records";
}

// The export never waits for a holder of the pixels: another thread keeps
// the buffer locked, and the export returns its dictionary meanwhile.
TEST_F(PythonExportTest, ExportReturnsWhileAnotherThreadHoldsTheBuffer) {
    SetMake(Bytes("Kroa"));
    bool exported = false;
    // The result says whether the call came back in time; exported says whether it brought a
    // dictionary.
    EXPECT_TRUE(kro_test::ReturnsBesideAHolder(buffer, [&] { exported = Export(); }))
        << "the export waited for the holder";
    // Text reads from dict, so the test has to stop here if there is none.
    ASSERT_TRUE(exported);
    EXPECT_EQ(Text("strMake"), "Kroa");
}
