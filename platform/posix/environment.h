// The environment variables the library reads, each once, at the library's
// first use of it, and kept for the life of the process: getenv is not
// safe against a host's setenv on another thread, so it runs once per
// variable, not at every registry read or debug line.
#pragma once

namespace kro {
namespace os {

enum class Variable { RegistryFile, DebugOutput, HugePages };

// The value found at the first call for the variable; null when it was
// unset or empty.
const char* Environment(Variable which);

#if defined(KRO_FAULT_INJECTION)
// Test builds: the next call for each variable reads the environment again.
// Only while no other thread uses the library.
void ReadEnvironmentAgain();
#endif

}  // namespace os
}  // namespace kro
