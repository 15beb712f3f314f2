// Binding to the host's interpreter at call time.
#include "image/python_export_api.h"

#include <cstddef>

#include "platform/atomics.h"
#include "platform/os.h"

namespace kro {
namespace {

// In the order of PythonApi's members, then Py_IsInitialized.
const char* const kNames[] = {"Py_BuildValue",  "PyTuple_New",    "PyTuple_SetItem", "PyDict_New",
                              "PyDict_SetItem", "PyErr_NoMemory", "Py_DecRef",       "Py_IsInitialized"};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

// Two first callers may look up at once: both find the same addresses and
// store them; g_bBound publishes the whole table.
void* g_functions[kCount] = {};
bool g_bBound = false;

template <typename F>
void Take(F*& pTarget, size_t nIndex, void* const* ppFunctions) {
    pTarget = reinterpret_cast<F*>(ppFunctions[nIndex]);
}

}  // namespace

PythonState BindPython(PythonApi* pApi) {
    void* functions[kCount];
    if (LoadAcquire(&g_bBound)) {
        for (size_t i = 0; i < kCount; ++i) functions[i] = LoadRelaxed(&g_functions[i]);
    } else {
        if (!os::FindPythonFunctions(kNames, functions, kCount)) return PythonState::Missing;
        for (size_t i = 0; i < kCount; ++i) StoreRelaxed(&g_functions[i], functions[i]);
        StoreRelease(&g_bBound, true);
    }
    // Safe before initialisation and after finalisation alike.
    auto isInitialized = reinterpret_cast<int (*)()>(functions[kCount - 1]);
    if (isInitialized() == 0) return PythonState::NotInitialized;
    Take(pApi->BuildValue, 0, functions);
    Take(pApi->TupleNew, 1, functions);
    Take(pApi->TupleSetItem, 2, functions);
    Take(pApi->DictNew, 3, functions);
    Take(pApi->DictSetItem, 4, functions);
    Take(pApi->ErrNoMemory, 5, functions);
    Take(pApi->DecRef, 6, functions);
    return PythonState::Ready;
}

}  // namespace kro
