// The host's Python runtime, in the process's global scope: linked into the
// host or loaded with RTLD_GLOBAL, before or after this library.
#include <dlfcn.h>

#include "platform/os.h"

namespace kro {
namespace os {

bool FindPythonFunctions(const char* const* ppszNames, void** ppFunctions, size_t nCount) {
    void* found[16];
    if (nCount == 0 || nCount > sizeof(found) / sizeof(found[0])) return false;
    for (size_t i = 0; i < nCount; ++i) {
        found[i] = dlsym(RTLD_DEFAULT, ppszNames[i]);
        if (found[i] == nullptr) return false;
    }
    // The caller keeps these addresses: keep their library loaded for good.
    // Symbols of the main program need nothing, and a failure leaves the
    // runtime as the host loaded it.
    Dl_info info;
    if (dladdr(found[0], &info) != 0 && info.dli_fname != nullptr) {
        void* pinned = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        (void)pinned;  // never closed
    }
    for (size_t i = 0; i < nCount; ++i) ppFunctions[i] = found[i];
    return true;
}

}  // namespace os
}  // namespace kro
