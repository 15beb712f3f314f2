// The raw decode parameters as a dictionary of the host's embedded Python,
// found when the export is called (python_export_api.h). The caller holds
// the interpreter's global lock.
#include <cstring>

#include "diagnostics/log.h"
#include "image/image_buffer.h"
#include "image/python_export_api.h"
#include "platform/heap.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace {

using kro::PySsize;
using kro::PythonApi;

// Each builder returns a new reference, or null with the interpreter's error
// set and nothing of its own left alive.

PyObject* FloatTuple(const PythonApi& py, const float* pValues, PySsize nCount) {
    PyObject* tuple = py.TupleNew(nCount);
    if (tuple == nullptr) return nullptr;
    for (PySsize i = 0; i < nCount; ++i) {
        PyObject* item = py.BuildValue("f", static_cast<double>(pValues[i]));
        // PyTuple_SetItem takes the item over, also when it fails.
        if (item == nullptr || py.TupleSetItem(tuple, i, item) != 0) {
            py.DecRef(tuple);
            return nullptr;
        }
    }
    return tuple;
}

// The integers 0 to 3, each to its row of three floats.
PyObject* MatrixDict(const PythonApi& py, const float (*pRows)[3]) {
    PyObject* dict = py.DictNew();
    if (dict == nullptr) return nullptr;
    for (int k = 0; k < 4; ++k) {
        PyObject* row = FloatTuple(py, pRows[k], 3);
        PyObject* key = row != nullptr ? py.BuildValue("i", k) : nullptr;
        const bool inserted = key != nullptr && py.DictSetItem(dict, key, row) == 0;
        py.DecRef(key);
        py.DecRef(row);
        if (!inserted) {
            py.DecRef(dict);
            return nullptr;
        }
    }
    return dict;
}

// A zero-terminated copy of a stored text: up to its first zero byte and
// never beyond its stored length. A null array is the empty text.
class TextCopy {
public:
    TextCopy() = default;
    ~TextCopy() { kro::DeleteArray(m_pText); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    // False when the copy cannot be allocated.
    bool Take(const uint8_t* pText, int32_t nLength) {
        size_t length = 0;
        if (pText != nullptr && nLength > 0) {
            const void* zero = std::memchr(pText, 0, static_cast<size_t>(nLength));
            length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - pText)
                                     : static_cast<size_t>(nLength);
        }
        m_pText = kro::NewTable<char>(length + 1);
        if (m_pText == nullptr) return false;
        if (length != 0) std::memcpy(m_pText, pText, length);
        m_pText[length] = '\0';
        return true;
    }
    const char* Text() const { return m_pText; }

private:
    char* m_pText = nullptr;
};

// What the dictionary is built from, copied out of the record under the
// records' lock: the interpreter is then called without it, so a host
// thread that copies into the records and waits for the interpreter's lock
// cannot deadlock with the export. The copy's texts are its own.
struct RecordCopy {
    RawDecodeParams numbers{};
    TextCopy make, model, loadrawType;

    bool Take(const RawDecodeParams& record) {
        numbers = record;
        numbers.m_pMake = numbers.m_pModel = numbers.m_pLoadrawType = nullptr;
        const bool texts = make.Take(record.m_pMake, record.m_nMakeLength);
        return model.Take(record.m_pModel, record.m_nModelLength) &&
               loadrawType.Take(record.m_pLoadrawType, record.m_nLoadrawTypeLength) && texts;
    }
};

}  // namespace

PyObject* kro::ImageBuffer::GetRawDecodeParamsDict() {
    // Without a usable interpreter there is no error indicator to set: the
    // message is the only trace of why the answer is null.
    PythonApi py;
    switch (kro::BindPython(&py)) {
        case kro::PythonState::Missing:
            kro::LogMessageA("[GetRawDecodeParamsDict] no Python interpreter in the process, no dictionary");
            return nullptr;
        case kro::PythonState::NotInitialized:
            kro::LogMessageA(
                "[GetRawDecodeParamsDict] the Python interpreter is not initialized, no dictionary");
            return nullptr;
        case kro::PythonState::Ready: break;
    }

    RecordCopy copy;
    bool record = false, copied = false;
    {
        kro::os::MutexGuard hold(m_recordsLock);
        record = m_pRawDecodeParams != nullptr;
        copied = record && copy.Take(*m_pRawDecodeParams);
    }
    if (!record) return py.BuildValue("{}");
    if (!copied) return py.ErrNoMemory();
    const RawDecodeParams* params = &copy.numbers;
    const TextCopy& make = copy.make;
    const TextCopy& model = copy.model;
    const TextCopy& loadrawType = copy.loadrawType;

    PyObject* whitePoint = FloatTuple(py, params->m_fWhitePointXYZ, 3);
    PyObject* daylight = whitePoint != nullptr ? FloatTuple(py, params->m_fDaylight, 4) : nullptr;
    PyObject* camera = daylight != nullptr ? FloatTuple(py, params->m_fCamera, 4) : nullptr;
    PyObject* scale = camera != nullptr ? FloatTuple(py, params->m_fScale, 4) : nullptr;
    PyObject* matrix = scale != nullptr ? MatrixDict(py, params->m_fCameraXYZ) : nullptr;
    if (matrix == nullptr) {
        py.DecRef(scale);
        py.DecRef(camera);
        py.DecRef(daylight);
        py.DecRef(whitePoint);
        return nullptr;
    }

    // From here the five containers belong to Py_BuildValue, which releases
    // them itself when it fails (N hands each reference over).
    return py.BuildValue("{u:N, u:N, u:N, u:N, u:N, u:i, u:b, u:s, u:s, u:i, u:s, u:i}", L"WhitePointXYZ",
                         whitePoint, L"Daylight", daylight, L"Camera", camera, L"Scale", scale, L"CameraXYZ",
                         matrix, L"RawSrcType", static_cast<int>(params->m_nRawSrcType), L"HalfDecode",
                         static_cast<int>(params->m_bHalfDecode), L"strMake", make.Text(), L"strModel",
                         model.Text(), L"nInterpolateType", static_cast<int>(params->m_nInterpolateType),
                         L"strLoadrawType", loadrawType.Text(), L"nLoadrawSubType",
                         static_cast<int>(params->m_nLoadrawSubType));
}
