#include "platform/posix/registry_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/descriptor.h"

namespace kro {
namespace os {
namespace {

// Directories along the path: entries appearing, going or changing, and the
// directory itself. Writes to other files there are not asked for.
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The file itself, whatever name it is written through.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// inotify sees only what this kernel does to the file: changes made by other
// machines or by a user-space file system would go unseen.
bool IsLocalFileSystem(const char* pszDir) {
    struct statfs fs {};
    if (statfs(pszDir, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x01021997:  // 9P
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x01161970:  // GFS2
        case 0x7461636F:  // OCFS2
            return false;
        default: return true;
    }
}

}  // namespace

bool PathWatch::Open() {
    if (m_nPoll >= 0) return true;
    if (m_bUnavailable) return false;
    const int notify = AboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (notify < 0) {
        // Descriptors or instances may come free later; a kernel without it will not.
        m_bUnavailable = errno == ENOSYS || errno == EINVAL || errno == EPERM;
        return false;
    }
    const int poll = AboveStdio(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = notify;
    if (poll < 0 || epoll_ctl(poll, EPOLL_CTL_ADD, notify, &ev) != 0) {
        m_bUnavailable = errno == ENOSYS || errno == EINVAL || errno == EPERM;
        if (poll >= 0) close(poll);
        close(notify);
        return false;
    }
    // Its poll always reports it readable; a change of the mount table is
    // EPOLLPRI (and EPOLLERR), once per change.
    const int mounts = OpenAboveStdio("/proc/self/mountinfo", O_RDONLY);
    epoll_event mev{};
    mev.events = EPOLLPRI;
    mev.data.fd = mounts;
    if (mounts < 0 || epoll_ctl(poll, EPOLL_CTL_ADD, mounts, &mev) != 0) {
        m_bUnavailable = errno == ENOENT || errno == EPERM;
        if (mounts >= 0) close(mounts);
        close(poll);
        close(notify);
        return false;  // without /proc no mount would be seen
    }
    m_nNotify = notify;
    m_nMounts = mounts;
    m_nPoll = poll;
    return true;
}

void PathWatch::Drop(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) inotify_rm_watch(m_nNotify, e.wd);
}

bool PathWatch::Arm(const std::string& path) {
    m_bArmed = false;
    std::vector<Entry> entries;
    bool ok = false;
    try {
        ok = Open() && !path.empty() && path[0] == '/';
        // What happened before the watches are set is in the read that follows.
        if (ok) {
            Drain();
            TakeMountChange();
        }
        std::vector<std::string> parts;
        for (size_t pos = 1; ok && pos <= path.size();) {
            size_t end = path.find('/', pos);
            if (end == std::string::npos) end = path.size();
            const std::string part = path.substr(pos, end - pos);
            if (part == "." || part == "..") ok = false;
            if (!part.empty()) parts.push_back(part);
            pos = end + 1;
        }
        ok = ok && !parts.empty();
        entries.reserve(parts.size() + 1);
        std::string dir = "/";
        bool complete = true;
        for (size_t i = 0; ok && i < parts.size(); ++i) {
            const int wd = inotify_add_watch(m_nNotify, dir.c_str(), kDirMask);
            if (wd < 0) {
                // A missing directory: the one above watches for its creation.
                // Anything else (a symbolic link, a file, no access) cannot be watched.
                complete = false;
                ok = errno == ENOENT && i > 0;
                break;
            }
            for (const Entry& e : entries) ok = ok && e.wd != wd;
            ok = ok && IsLocalFileSystem(dir.c_str());
            entries.push_back(Entry{wd, parts[i]});
            if (dir.size() > 1) dir += '/';
            dir += parts[i];
        }
        if (ok && complete) {
            // Writes through another hard link are reported to the file's own
            // watch only; a symbolic link's target could change unseen.
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0) {
                ok = !S_ISLNK(st.st_mode);
                const int wd = ok ? inotify_add_watch(m_nNotify, path.c_str(), kFileMask) : -1;
                if (wd >= 0) {
                    entries.push_back(Entry{wd, std::string()});
                } else {
                    ok = ok && errno == ENOENT;  // gone again: its directory's watch saw it
                }
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        Drop(entries);
        Drop(m_entries);
        m_entries.clear();
        return false;
    }
    // Watches of directories no longer on the path go; the others were kept.
    for (const Entry& old : m_entries) {
        bool kept = false;
        for (const Entry& e : entries) kept = kept || e.wd == old.wd;
        if (!kept) inotify_rm_watch(m_nNotify, old.wd);
    }
    m_entries.swap(entries);
    m_bArmed = true;
    return true;
}

bool PathWatch::Concerns(int wd, const char* pszName, unsigned nLength, unsigned nMask) const {
    if (nMask & IN_Q_OVERFLOW) return true;  // events were lost
    for (const Entry& e : m_entries) {
        if (e.wd != wd) continue;
        // An event of the directory itself: gone, moved, unmounted, changed.
        if (nLength == 0) return true;
        // The name is padded with zeros to nLength bytes.
        return strnlen(pszName, nLength) == e.name.size() &&
               std::memcmp(pszName, e.name.data(), e.name.size()) == 0;
    }
    return false;  // a watch dropped earlier
}

bool PathWatch::Drain() {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_nNotify, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return changed || (n < 0 && errno != EAGAIN);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event e;
            std::memcpy(&e, buffer + at, sizeof(e));
            const char* name = buffer + at + sizeof(inotify_event);
            changed = changed || Concerns(e.wd, name, e.len, e.mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
        }
    }
}

void PathWatch::TakeMountChange() {
    pollfd pfd{m_nMounts, POLLPRI, 0};
    while (poll(&pfd, 1, 0) < 0 && errno == EINTR) {
    }
}

bool PathWatch::Unchanged() {
    if (!m_bArmed) return false;
    epoll_event ev[2];
    const int ready = epoll_wait(m_nPoll, ev, 2, 0);
    if (ready == 0) return true;
    bool changed = ready < 0;
    for (int i = 0; i < ready; ++i)
        changed = changed || ev[i].data.fd == m_nMounts;  // something was mounted or unmounted
    changed = Drain() || changed;
    if (changed) m_bArmed = false;
    return !changed;
}

void PathWatch::ForgetAfterFork() {
    if (m_nNotify >= 0) close(m_nNotify);
    if (m_nMounts >= 0) close(m_nMounts);
    if (m_nPoll >= 0) close(m_nPoll);
    m_nNotify = -1;
    m_nMounts = -1;
    m_nPoll = -1;
    m_entries.clear();
    m_bArmed = false;
}

}  // namespace os
}  // namespace kro
