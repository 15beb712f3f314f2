// The host's Windows side (host_setup.cpp): HKEY_LOCAL_MACHINE of this
// process redirected to a volatile scratch key under HKEY_CURRENT_USER with
// chunk allocation and the image buffer's messages on, and the library's
// debugger output caught as a debugger would see it.
#pragma once

namespace host {

void SetUp();
void TearDown();
// How often text occurs in the debugger output collected so far.
int OutputCount(const char* text);

}  // namespace host
