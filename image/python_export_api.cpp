// Binding to the host's interpreter at call time.
#include "python_export_api.h"

#include <atomic>
#include <cstddef>

#include "../platform/os.h"

namespace kro {
namespace {

// In the order of PythonApi's members, then Py_IsInitialized.
const char* const kNames[] = {"Py_BuildValue",  "PyTuple_New",    "PyTuple_SetItem",
                              "PyDict_New",     "PyDict_SetItem", "PyErr_NoMemory",
                              "Py_DecRef",      "Py_IsInitialized"};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

// Two first callers may look up at once: both find the same addresses and
// store them; g_bBound publishes the whole table.
std::atomic<void*> g_functions[kCount] = {};
std::atomic<bool> g_bBound{false};

template <typename F>
void Take(F*& pTarget, size_t nIndex, void* const* ppFunctions) {
    pTarget = reinterpret_cast<F*>(ppFunctions[nIndex]);
}

}  // namespace

PythonState BindPython(PythonApi* pApi) {
    void* functions[kCount];
    if (g_bBound.load(std::memory_order_acquire)) {
        for (size_t i = 0; i < kCount; ++i) functions[i] = g_functions[i].load(std::memory_order_relaxed);
    } else {
        if (!os::FindPythonFunctions(kNames, functions, kCount)) return PythonState::Missing;
        for (size_t i = 0; i < kCount; ++i) g_functions[i].store(functions[i], std::memory_order_relaxed);
        g_bBound.store(true, std::memory_order_release);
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
