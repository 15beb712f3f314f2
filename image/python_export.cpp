// The raw decode parameters as a dictionary of the host's embedded Python.
// Built against the stable ABI of Python 3.8, so that one build serves every
// interpreter from 3.8 on. The caller holds the interpreter's global lock.
#define Py_LIMITED_API 0x03080000
#include <Python.h>

#include <cstring>

#include "../platform/heap.h"
#include "CZEMImageBuffer.h"

namespace {

// Each builder returns a new reference, or null with the interpreter's error
// set and nothing of its own left alive.

PyObject* FloatTuple(const float* pValues, Py_ssize_t nCount) {
    PyObject* tuple = PyTuple_New(nCount);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < nCount; ++i) {
        PyObject* item = Py_BuildValue("f", static_cast<double>(pValues[i]));
        // PyTuple_SetItem takes the item over, also when it fails.
        if (item == nullptr || PyTuple_SetItem(tuple, i, item) != 0) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    return tuple;
}

// The integers 0 to 3, each to its row of three floats.
PyObject* MatrixDict(const float (*pRows)[3]) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (int k = 0; k < 4; ++k) {
        PyObject* row = FloatTuple(pRows[k], 3);
        PyObject* key = row != nullptr ? Py_BuildValue("i", k) : nullptr;
        const bool inserted = key != nullptr && PyDict_SetItem(dict, key, row) == 0;
        Py_XDECREF(key);
        Py_XDECREF(row);
        if (!inserted) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// A zero-terminated copy of a stored text: up to its first zero byte and
// never beyond its stored length. A null array is the empty text.
class TextCopy {
public:
    TextCopy(const uint8_t* pText, int32_t nLength) {
        size_t length = 0;
        if (pText != nullptr && nLength > 0) {
            const void* zero = std::memchr(pText, 0, static_cast<size_t>(nLength));
            length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - pText)
                                     : static_cast<size_t>(nLength);
        }
        m_pText = kro::NewTable<char>(length + 1);
        if (m_pText == nullptr) return;
        if (length != 0) std::memcpy(m_pText, pText, length);
        m_pText[length] = '\0';
    }
    ~TextCopy() { kro::DeleteArray(m_pText); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    const char* Text() const { return m_pText; }

private:
    char* m_pText;
};

}  // namespace

PyObject* CZEMImageBuffer::GetRawDecodeParamsDict() {
    const RawDecodeParams* params = m_pRawDecodeParams;
    if (params == nullptr) return Py_BuildValue("{}");

    const TextCopy make(params->m_pMake, params->m_nMakeLength);
    const TextCopy model(params->m_pModel, params->m_nModelLength);
    const TextCopy loadrawType(params->m_pLoadrawType, params->m_nLoadrawTypeLength);
    if (make.Text() == nullptr || model.Text() == nullptr || loadrawType.Text() == nullptr)
        return PyErr_NoMemory();

    PyObject* whitePoint = FloatTuple(params->m_fWhitePointXYZ, 3);
    PyObject* daylight = whitePoint != nullptr ? FloatTuple(params->m_fDaylight, 4) : nullptr;
    PyObject* camera = daylight != nullptr ? FloatTuple(params->m_fCamera, 4) : nullptr;
    PyObject* scale = camera != nullptr ? FloatTuple(params->m_fScale, 4) : nullptr;
    PyObject* matrix = scale != nullptr ? MatrixDict(params->m_fCameraXYZ) : nullptr;
    if (matrix == nullptr) {
        Py_XDECREF(scale);
        Py_XDECREF(camera);
        Py_XDECREF(daylight);
        Py_XDECREF(whitePoint);
        return nullptr;
    }

    // From here the five containers belong to Py_BuildValue, which releases
    // them itself when it fails (N hands each reference over).
    return Py_BuildValue("{u:N, u:N, u:N, u:N, u:N, u:i, u:b, u:s, u:s, u:i, u:s, u:i}",
                         L"WhitePointXYZ", whitePoint,
                         L"Daylight", daylight,
                         L"Camera", camera,
                         L"Scale", scale,
                         L"CameraXYZ", matrix,
                         L"RawSrcType", static_cast<int>(params->m_nRawSrcType),
                         L"HalfDecode", static_cast<int>(params->m_bHalfDecode),
                         L"strMake", make.Text(),
                         L"strModel", model.Text(),
                         L"nInterpolateType", static_cast<int>(params->m_nInterpolateType),
                         L"strLoadrawType", loadrawType.Text(),
                         L"nLoadrawSubType", static_cast<int>(params->m_nLoadrawSubType));
}
