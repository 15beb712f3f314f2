// Descriptors the library opens: close-on-exec and never 0, 1 or 2, so that
// one of them never stands in for a standard stream the host has closed
// (debug lines written "to standard error" would land in it).
#pragma once

namespace kro {
namespace os {

// Moves fd to the lowest free descriptor from 3 up (close-on-exec) when it
// is below 3; returns the descriptor to use, or -1 (fd closed) on failure.
int AboveStdio(int fd);

// open(2) with O_CLOEXEC added, the result moved above the standard streams.
int OpenAboveStdio(const char* pszPath, int nFlags, unsigned nMode = 0);

// The same as openat(2), relative to the directory descriptor nDir.
int OpenAtAboveStdio(int nDir, const char* pszPath, int nFlags, unsigned nMode = 0);

}  // namespace os
}  // namespace kro
