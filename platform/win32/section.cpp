// Paging-file sections: CreateFileMappingW on INVALID_HANDLE_VALUE, views
// with MapViewOfFile. A name that already exists is refused, so that no
// other process can pre-create a predictable name and share the pixels.
#include <cstdint>
#include <cstring>

#include "platform/fault.h"
#include "platform/os.h"
#include "platform/win32/commit_limit.h"

namespace kro {
namespace os {

// Pages are committed later, through a view.
constexpr DWORD kReserveReadWrite = SEC_RESERVE | PAGE_READWRITE;
static_assert(kReserveReadWrite == 0x4000004, "the reserve-only section's protection");
constexpr DWORD kCommitTopDown = MEM_COMMIT | MEM_TOP_DOWN;
static_assert(kCommitTopDown == 0x101000, "the view's commit type");

KroHandle CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A section committed at creation is charged at once.
    if (!bReserveOnly && nSize > CommitLimit()) {
        SetLastError(ERROR_COMMITMENT_LIMIT);
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::Section)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const DWORD protect = bReserveOnly ? kReserveReadWrite : PAGE_READWRITE;
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect,
                                  static_cast<DWORD>(nSize >> 32), static_cast<DWORD>(nSize), pszName);
    if (h == nullptr) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // An existing section was opened, not created: refuse it.
        CloseHandle(h);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    KRO_TRACK_SECTION(h, +1, nSize, bReserveOnly);
    return h;
}

bool CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return false;
    if (!CloseHandle(hSection)) return false;
    KRO_TRACK_SECTION(hSection, -1, 0, false);
    return true;
}

void* MapView(KroHandle hSection, uint64_t nSize) {
    if (hSection == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::MapView)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The whole section: size 0.
    void* p = MapViewOfFile(hSection, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (p == nullptr) return nullptr;
    KRO_TRACK(fault::Live::Views, +1, nSize);
    return p;
}

void* CommitView(void* pView, uint64_t nSize) {
    if (pView == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (nSize > CommitLimit()) {
        SetLastError(ERROR_COMMITMENT_LIMIT);
        return nullptr;
    }
    if (KRO_INJECT_FAULT(fault::Op::CommitView)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return VirtualAlloc(pView, static_cast<SIZE_T>(nSize), kCommitTopDown, PAGE_READWRITE);
}

bool FlushView(void* pView, uint64_t /*nSize*/) {
    if (pView == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::FlushView)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return FlushViewOfFile(pView, 0) != FALSE;
}

// nSize is counted by the test build's seam only.
bool UnmapView(void* pView, [[maybe_unused]] uint64_t nSize) {
    if (pView == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (KRO_INJECT_FAULT(fault::Op::UnmapView)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return false;
    }
    if (!UnmapViewOfFile(pView)) return false;
    KRO_TRACK(fault::Live::Views, -1, nSize);
    return true;
}

// The pages of a paging-file section are committed with it: a plain copy.
void CopyIntoSection(KroHandle /*hSection*/, uint64_t /*nOffset*/, void* pDest, const void* pSrc,
                     uint64_t nBytes) {
    std::memcpy(pDest, pSrc, static_cast<size_t>(nBytes));
}

}  // namespace os
}  // namespace kro
