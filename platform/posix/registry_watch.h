// Notice of changes to what a path names, for the registry file's snapshot:
// inotify watches on every directory along the path and on the file itself,
// and the mount table (/proc/self/mountinfo, whose poll reports any mount
// or unmount in the namespace: a mount over a directory on the path is no
// inotify event), polled without blocking through one epoll set, so that a
// check of an unchanged file costs one epoll_wait and no path lookup. Used
// under the registry's lock only.
#pragma once

#include <string>
#include <vector>

namespace kro {
namespace os {

class PathWatch {
public:
    // Watches every directory along path down to the file's own and the
    // file, or down to the first directory that is missing, whose creation
    // is then watched. Call it before reading the file, so that no change
    // after the read goes unseen. False when the path cannot be watched
    // soundly (relative, with "." or "..", through a symbolic link, on a
    // remote file system, no inotify, no /proc, no descriptors): the caller then
    // compares the file's status at every check.
    bool Arm(const std::string& path);
    // Armed, and nothing along the path has changed since; events for other
    // names in the watched directories are read and dropped.
    bool Unchanged();
    bool Armed() const { return m_bArmed; }
    // In a forked child the descriptors are shared with the parent, whose
    // events they would take: closes the child's copies and starts afresh.
    void ForgetAfterFork();

private:
    struct Entry {
        int wd;            // the watch on one directory along the path
        std::string name;  // the name in it that the path goes on with
    };
    bool Open();
    // Reads every event queued; whether one concerned the path.
    bool Drain();
    // Takes the mount table's pending change, if any.
    void TakeMountChange();
    void Drop(const std::vector<Entry>& entries);
    bool Concerns(int wd, const char* pszName, unsigned nLength, unsigned nMask) const;

    int m_nNotify = -1;  // inotify instance, created on first use, kept for good
    int m_nMounts = -1;  // /proc/self/mountinfo
    int m_nPoll = -1;    // epoll set holding both
    bool m_bUnavailable = false;
    bool m_bArmed = false;
    std::vector<Entry> m_entries;
};

}  // namespace os
}  // namespace kro
