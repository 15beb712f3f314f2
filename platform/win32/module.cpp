// A pinned module stays loaded whatever FreeLibrary calls the host makes.
#include "platform/os.h"  // <windows.h> first

namespace kro {
namespace os {

void PinLibrary() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinLibrary), &module);
}

}  // namespace os
}  // namespace kro
