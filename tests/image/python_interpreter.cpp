/*
 * Puts counting and failing hooks between CPython and its allocators for the memory and object
 * domains. The hooks share one global record: they step its countdown, pass the call on to the
 * saved allocator and adjust the live count. The constructor resets that record and saves the
 * allocators before it installs the hooks, and the destructor puts them back, so two
 * PythonAllocations must not overlap. StartPython picks the allocator before initialization, so it
 * belongs ahead of the hooks.
 */
#include "python_interpreter.h"

namespace kro_test {
namespace {

struct Hook {
    PyMemAllocatorEx original[2];
    long long live = 0;
    int countdown = 0;
    bool failed = false;
};
Hook g_hook;
constexpr PyMemAllocatorDomain kDomains[2] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

bool ShouldFail() {
    if (g_hook.countdown == 0) return false;
    // Counts down to the failing call: FailNth(3) gives 2, 1, then 0, so the third call fails and
    // later ones pass, as 0 means disarmed.
    if (--g_hook.countdown != 0) return false;
    g_hook.failed = true;
    return true;
}

// A hook's ctx is the address of its kDomains entry, which picks the saved allocator.
PyMemAllocatorEx& Original(void* ctx) { return g_hook.original[ctx == &kDomains[0] ? 0 : 1]; }

void* HookMalloc(void* ctx, size_t size) {
    if (ShouldFail()) return nullptr;
    PyMemAllocatorEx& o = Original(ctx);
    void* p = o.malloc(o.ctx, size);
    if (p != nullptr) ++g_hook.live;
    return p;
}

void* HookCalloc(void* ctx, size_t count, size_t size) {
    if (ShouldFail()) return nullptr;
    PyMemAllocatorEx& o = Original(ctx);
    void* p = o.calloc(o.ctx, count, size);
    if (p != nullptr) ++g_hook.live;
    return p;
}

void* HookRealloc(void* ctx, void* ptr, size_t size) {
    if (ShouldFail()) return nullptr;
    PyMemAllocatorEx& o = Original(ctx);
    void* p = o.realloc(o.ctx, ptr, size);
    // Resizing an existing block leaves the count alone; only a null ptr makes a new one.
    if (p != nullptr && ptr == nullptr) ++g_hook.live;
    return p;
}

void HookFree(void* ctx, void* ptr) {
    PyMemAllocatorEx& o = Original(ctx);
    if (ptr != nullptr) --g_hook.live;
    o.free(o.ctx, ptr);
}

}  // namespace

void StartPython() {
    if (Py_IsInitialized()) return;
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    Py_PreInitialize(&preconfig);
    Py_Initialize();
}

PythonAllocations::PythonAllocations() {
    g_hook.live = 0;
    g_hook.countdown = 0;
    g_hook.failed = false;
    for (int i = 0; i < 2; ++i) {
        PyMem_GetAllocator(kDomains[i], &g_hook.original[i]);
        PyMemAllocatorEx hook = {const_cast<PyMemAllocatorDomain*>(&kDomains[i]), HookMalloc, HookCalloc,
                                 HookRealloc, HookFree};
        PyMem_SetAllocator(kDomains[i], &hook);
    }
}

PythonAllocations::~PythonAllocations() {
    for (int i = 0; i < 2; ++i) PyMem_SetAllocator(kDomains[i], &g_hook.original[i]);
}

void PythonAllocations::FailNth(int n) {
    g_hook.countdown = n;
    g_hook.failed = false;
}

bool PythonAllocations::Failed() const { return g_hook.failed; }
long long PythonAllocations::Live() const { return g_hook.live; }

void CollectPython() { PyGC_Collect(); }

std::string Utf8(PyObject* text) {
    if (text == nullptr) return "<null>";
    if (!PyUnicode_Check(text)) return std::string("<") + Py_TYPE(text)->tp_name + ">";
    Py_ssize_t size = 0;
    // The explicit size keeps embedded null characters in the result.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    return utf8 != nullptr ? std::string(utf8, static_cast<size_t>(size)) : "<not utf-8>";
}

}  // namespace kro_test
