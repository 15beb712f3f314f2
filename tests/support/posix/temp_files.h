// The test process's own files in the temp directory. Each name carries the
// process id, so that a later run removes what a crashed or killed run left;
// a forked child (a death test's, or one a test makes) never removes its
// parent's files, however it ends.
#pragma once

#include <string>

namespace kro_test {

// Creates /tmp/kro-<stem>-<pid>-XXXXXX, removed when this process exits.
std::string CreateOwnTempFile(const char* stem);

// Removes the kro-debug-, kro-registry- and kro-dumps- entries of the temp
// directory whose process is no longer alive, once they are an hour old.
void RemoveFilesOfEndedRuns();

}  // namespace kro_test
