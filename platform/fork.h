// Fork handlers for the library's process-wide state. POSIX registers them
// with pthread_atfork (false when it cannot); Win32 has no fork and
// registers nothing. In a child only the forking thread exists: state that
// names other threads, or a lock one of them held, must be mended in child.
#pragma once

namespace kro {
namespace os {

bool AtFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace os
}  // namespace kro
