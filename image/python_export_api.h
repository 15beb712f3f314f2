// The few functions of Python's stable ABI that the decode-parameter export
// calls, declared here rather than taken from Python's headers: the library
// builds without Python and binds to the host's interpreter when the export
// is first called. Their meaning is that of Python 3.8 and every later
// version. PyObject stays opaque.
#pragma once

#include <cstdint>

#include "KroPlatformTypes.h"

namespace kro {

// Py_ssize_t: the signed size type, pointer-wide on every platform.
typedef std::intptr_t PySsize;

struct PythonApi {
    PyObject* (*BuildValue)(const char* pszFormat, ...);
    PyObject* (*TupleNew)(PySsize nSize);
    int (*TupleSetItem)(PyObject* pTuple, PySsize nIndex, PyObject* pItem);
    PyObject* (*DictNew)();
    int (*DictSetItem)(PyObject* pDict, PyObject* pKey, PyObject* pValue);
    PyObject* (*ErrNoMemory)();
    void (*DecRef)(PyObject* pObject);  // Py_DecRef: also takes null
};

enum class PythonState {
    Missing,         // no interpreter in the process
    NotInitialized,  // loaded, not (or no longer) initialised
    Ready,
};

// Fills *pApi from the host's interpreter. The lookup is made once it
// succeeds and repeated at every call until then, since a host may load
// its interpreter after this library. Safe to call from several threads.
PythonState BindPython(PythonApi* pApi);

}  // namespace kro
