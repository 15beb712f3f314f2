// Debugger output: OutputDebugStringA and OutputDebugStringW, one line per call.
#include "platform/os.h"

namespace kro {
namespace os {

void DebugOutputA(const char* pszLine) { OutputDebugStringA(pszLine); }
void DebugOutputW(const wchar_t* pszLine) { OutputDebugStringW(pszLine); }

}  // namespace os
}  // namespace kro
