// What the tour needs from the system, one file per platform
// (host_posix.cpp, host_win32.cpp). The library itself is reached only
// through the two exports looked up here and the virtual slots behind them.
#pragma once

#include <cstdint>
#include <string>

namespace tour {

// The directory of the running executable, with a trailing separator.
std::string ExecutableDirectory();
char PathSeparator();

// A fresh directory for the files of this run (registry, log, bitmap).
bool MakeScratchDirectory(std::string* path, std::string* error);
// The directory the user named, made when missing.
bool EnsureDirectory(const std::string& path, std::string* error);

// Loads a shared library the way a host loads a plug-in.
void* OpenLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* library, const char* name);

// The library's settings, written where it reads them: a .reg file named by
// KRO_REGISTRY_FILE on Linux, this process's view of HKEY_LOCAL_MACHINE on
// Windows. Called before the allocator is created and whenever they change.
struct Settings {
    bool enableChunkAllocate;
    bool dumpMessages;
};
bool WriteSettings(const std::string& directory, const Settings& settings, std::string* error);
// Removes what WriteSettings left outside the scratch directory.
void RemoveSettings();

// Sends the library's debugger lines to a file: KRO_DEBUG_OUTPUT on Linux,
// a vectored exception handler that catches OutputDebugString on Windows.
// Called before the library is loaded.
bool CaptureDebugOutput(const std::string& path, std::string* error);

// Bytes of shared (section) mappings in the process, as the system sees them.
uint64_t SharedMappedBytes();

bool StdoutIsTerminal();

// A function of the Python interpreter already in the process, or null.
void* FindPythonFunction(const char* name);
// Loads an interpreter library so that FindPythonFunction sees it.
bool LoadPython(const std::string& path, std::string* error);

}  // namespace tour
