// Paging-file sections as memfd objects: named (memfd:NAME in /proc/PID/fd),
// alive while the descriptor is open, keeping their bytes while unmapped.
// The handle is the descriptor plus one, so that null means "no section".
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "../fault.h"
#include "../os.h"
#include "commit_limit.h"
#include "utf8.h"

namespace kro {
namespace os {
namespace {

int Descriptor(KroHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }

}  // namespace

KroHandle CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return nullptr;
    }
    // A section committed at creation is charged at once.
    if (!bReserveOnly && nSize > CommitLimit()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::Section)) {
        errno = ENOMEM;
        return nullptr;
    }
    char name[250];  // memfd names are cut at 249 bytes by the kernel
    WideToUtf8(pszName != nullptr ? pszName : L"", name, sizeof(name));
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(nSize)) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    KRO_TRACK_SECTION(reinterpret_cast<KroHandle>(static_cast<intptr_t>(fd) + 1), +1, nSize, bReserveOnly);
    return reinterpret_cast<KroHandle>(static_cast<intptr_t>(fd) + 1);
}

bool CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return false;
    if (close(Descriptor(hSection)) != 0) return false;
    KRO_TRACK_SECTION(hSection, -1, 0, false);
    return true;
}

void* MapView(KroHandle hSection, uint64_t nSize) {
    if (hSection == nullptr || nSize == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::MapView)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = mmap(nullptr, static_cast<size_t>(nSize), PROT_READ | PROT_WRITE, MAP_SHARED,
                   Descriptor(hSection), 0);
    if (p == MAP_FAILED) return nullptr;
    KRO_TRACK(fault::Live::Views, +1, nSize);
    return p;
}

// The section's pages exist once it is sized; committing checks the size
// against the commit limit and confirms the view.
void* CommitView(void* pView, uint64_t nSize) {
    if (pView == nullptr || nSize == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (nSize > CommitLimit()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::CommitView)) {
        errno = ENOMEM;
        return nullptr;
    }
    return pView;
}

bool FlushView(void* pView, uint64_t nSize) {
    if (pView == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::FlushView)) {
        errno = EIO;
        return false;
    }
    return msync(pView, static_cast<size_t>(nSize), MS_ASYNC) == 0;
}

bool UnmapView(void* pView, uint64_t nSize) {
    if (pView == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::UnmapView)) {
        errno = EINVAL;
        return false;
    }
    if (munmap(pView, static_cast<size_t>(nSize)) != 0) return false;
    KRO_TRACK(fault::Live::Views, -1, nSize);
    return true;
}

}  // namespace os
}  // namespace kro
