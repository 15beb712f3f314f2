// Section 6: the decode-parameter records a host copies into an image
// buffer, and the export of the raw ones as a dictionary of the Python
// interpreter of the process, when there is one.
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "report.h"
#include "tour.h"

namespace tour {
namespace {

// The few functions of Python's stable ABI the tour calls, looked up in the
// process; PyObject stays opaque.
struct Python {
    // These types must match Python's C declarations exactly: the addresses are cast to them, so
    // the compiler can't catch a mismatch.
    int (*IsInitialized)();
    void (*InitializeEx)(int);
    // Python declares this result as an enum; it is carried as an int and must be handed back
    // unchanged to GILStateRelease.
    int (*GILStateEnsure)();
    void (*GILStateRelease)(int);
    // The key and value it yields are borrowed references, so they are not passed to DecRef. Repr
    // and AsUTF8String return new ones, which are.
    int (*DictNext)(PyObject*, ptrdiff_t*, PyObject**, PyObject**);
    PyObject* (*Repr)(PyObject*);
    PyObject* (*AsUTF8String)(PyObject*);
    char* (*BytesAsString)(PyObject*);
    void (*DecRef)(PyObject*);
    void (*ErrClear)();

    // Looks up every name before judging, and a partial set counts as no Python. Nothing else in
    // this struct may be called until this has returned true.
    bool Find() {
        Get(IsInitialized, "Py_IsInitialized");
        Get(InitializeEx, "Py_InitializeEx");
        Get(GILStateEnsure, "PyGILState_Ensure");
        Get(GILStateRelease, "PyGILState_Release");
        Get(DictNext, "PyDict_Next");
        Get(Repr, "PyObject_Repr");
        Get(AsUTF8String, "PyUnicode_AsUTF8String");
        Get(BytesAsString, "PyBytes_AsString");
        Get(DecRef, "Py_DecRef");
        Get(ErrClear, "PyErr_Clear");
        return IsInitialized && InitializeEx && GILStateEnsure && GILStateRelease && DictNext && Repr &&
               AsUTF8String && BytesAsString && DecRef && ErrClear;
    }
    // F is deduced from the member passed in, so each address is cast to that member's own type. A
    // name that is not found leaves the member null, which Find tests.
    template <typename F>
    static void Get(F& f, const char* name) {
        f = reinterpret_cast<F>(FindPythonFunction(name));
    }

    // Goes from the object to its repr, then to UTF-8 bytes, then to a std::string. The text is
    // copied before the DecRef calls because BytesAsString points into the bytes object. The
    // caller must hold the interpreter's lock.
    std::string Text(PyObject* object) {
        std::string text = "?";
        PyObject* repr = Repr(object);
        PyObject* utf8 = repr != nullptr ? AsUTF8String(repr) : nullptr;
        if (utf8 != nullptr) text = BytesAsString(utf8);
        if (utf8 != nullptr) DecRef(utf8);
        if (repr != nullptr) DecRef(repr);
        // A null here means that one of the two conversions raised. The exception is cleared so
        // that the dictionary walk can go on, and the text stays "?".
        if (utf8 == nullptr) ErrClear();
        return text;
    }
};

// Stores pointers, not copies, so the strings must live until SetRawDecodeParams has read them.
// The lengths include the terminator: "Example" gives 8.
void SetTexts(RawDecodeParams& raw, const char* make, const char* model, const char* loader) {
    raw.m_pMake = reinterpret_cast<uint8_t*>(const_cast<char*>(make));
    raw.m_nMakeLength = static_cast<int32_t>(std::strlen(make) + 1);
    raw.m_pModel = reinterpret_cast<uint8_t*>(const_cast<char*>(model));
    raw.m_nModelLength = static_cast<int32_t>(std::strlen(model) + 1);
    raw.m_pLoadrawType = reinterpret_cast<uint8_t*>(const_cast<char*>(loader));
    raw.m_nLoadrawTypeLength = static_cast<int32_t>(std::strlen(loader) + 1);
}

void PrintDictionary(Tour& tour, Python& py, CZEMImageBuffer* image) {
    // The lock is held from before the dictionary is made until after its DecRef, since all the
    // calls between touch Python objects.
    const int gil = py.GILStateEnsure();
    PyObject* dict = image->GetRawDecodeParamsDict();
    tour.Expect(dict != nullptr, "GetRawDecodeParamsDict returns a dictionary");
    if (dict == nullptr) {
        py.ErrClear();
        std::printf("  GetRawDecodeParamsDict returned null\n");
    } else {
        std::printf("  GetRawDecodeParamsDict() in this process's Python:\n  {\n");
        // PyDict_Next requires a start at 0 and keeps its place here; the dictionary must not
        // change during the walk.
        ptrdiff_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        int keys = 0;
        while (py.DictNext(dict, &position, &key, &value)) {
            std::printf("      %s: %s,\n", py.Text(key).c_str(), py.Text(value).c_str());
            ++keys;
        }
        std::printf("  }\n");
        tour.Expect(keys == 12, "the dictionary holds twelve keys");
        py.DecRef(dict);
    }
    py.GILStateRelease(gil);
}

}  // namespace

void DecodeParameters(Tour& tour) {
    Heading(6, "Decode parameters");
    IImageBuffer* buffer = nullptr;
    if (tour.allocator->CreateImageBuffer(&buffer, 16, 16, 4, Contiguous) != KRO_S_OK) {
        tour.Expect(false, "creating an image for the decode parameters");
        return;
    }
    auto* image = static_cast<CZEMImageBuffer*>(buffer);

    // The setters copy the records: what the host changes afterwards is its own.
    DecodeInfo info;
    info.m_bDecodeFlag = false;
    info.m_nDecodeValue = 3;
    info.m_vecListB = {10, 20, 30};
    image->SetDecodeInfo(&info);
    info.m_nDecodeValue = 99;
    tour.Expect(!image->GetDecodeInfoFlag() && image->GetDecodeInfoValue() == 3,
                "SetDecodeInfo copies the record");
    std::printf(
        "  SetDecodeInfo copied the record: GetDecodeInfoFlag %s, GetDecodeInfoValue %d (the host's copy now "
        "says 99)\n",
        image->GetDecodeInfoFlag() ? "true" : "false", image->GetDecodeInfoValue());

    // The empty braces zero the whole record, so a field not set below is 0 or null. The matrix
    // loop relies on this: it writes only the diagonal.
    RawDecodeParams raw = {};
    raw.m_nRawSrcType = 2;
    const float white[3] = {0.9505f, 1.0f, 1.089f};
    std::memcpy(raw.m_fWhitePointXYZ, white, sizeof(white));
    for (int k = 0; k < 3; ++k) raw.m_fCameraXYZ[k][k] = 1.0f;
    const float daylight[4] = {2.0f, 1.0f, 1.5f, 0.0f};
    std::memcpy(raw.m_fDaylight, daylight, sizeof(daylight));
    std::memcpy(raw.m_fCamera, daylight, sizeof(daylight));
    for (float& s : raw.m_fScale) s = 1.0f;
    raw.m_bHalfDecode = 1;
    raw.m_nLoadrawSubType = 1;
    raw.m_nInterpolateType = 3;
    // Arrays rather than pointers to literals, because make is overwritten after the call.
    char make[] = "Example", model[] = "Tour Camera 1", loader[] = "packed_12bit";
    SetTexts(raw, make, model, loader);
    image->SetRawDecodeParams(&raw);
    // Overwrites the 7 letters and keeps the terminator. A dictionary printed below that still
    // says Example, not xxxxxxx, shows that the buffer doesn't read the host's array.
    std::memset(make, 'x', sizeof(make) - 1);  // the buffer kept a copy of its own

    Python py = {};
    const bool found = py.Find();
    // An interpreter is started only when the user named a library and none is running yet; one
    // that already runs is used as it is. The 0 keeps Python from installing its signal handlers
    // in the host.
    if (found && !tour.options.python.empty() && !py.IsInitialized()) py.InitializeEx(0);
    if (found && py.IsInitialized()) {
        PrintDictionary(tour, py, image);
    } else {
        // Passes when no library was asked for. If one was, reaching this branch means that a
        // function was missing or the interpreter did not start.
        tour.Expect(tour.options.python.empty(), "starting the interpreter of " + tour.options.python);
        std::printf(
            "  No Python interpreter in this process, so no dictionary: a host that embeds Python calls slot "
            "15,\n"
            "  GetRawDecodeParamsDict, holding the interpreter's lock (--python LIBRARY shows it here).\n");
    }
    buffer->Release();
}

}  // namespace tour
