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

Result<KroHandle> CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly) {
    if (nSize == 0 || nSize > static_cast<uint64_t>(INT64_MAX))
        return Failed<KroHandle>(ERROR_INVALID_PARAMETER);
    // A section committed at creation is charged at once.
    if (!bReserveOnly && !CommitFits(nSize)) return Failed<KroHandle>(ERROR_COMMITMENT_LIMIT);
    if (KRO_INJECT_FAULT(fault::Op::Section)) return Failed<KroHandle>(ERROR_NOT_ENOUGH_MEMORY);
    const DWORD protect = bReserveOnly ? kReserveReadWrite : PAGE_READWRITE;
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, static_cast<DWORD>(nSize >> 32),
                                  static_cast<DWORD>(nSize), pszName);
    if (h == nullptr) return Failed<KroHandle>(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // An existing section was opened, not created: refuse it.
        CloseHandle(h);
        return Failed<KroHandle>(ERROR_ALREADY_EXISTS);
    }
    KRO_TRACK_SECTION(h, +1, nSize, bReserveOnly);
    return Succeeded<KroHandle>(h);
}

Status CloseSection(KroHandle hSection) {
    if (hSection == nullptr) return Failure(ERROR_INVALID_HANDLE);
    if (!CloseHandle(hSection)) return Failure(GetLastError());
    KRO_TRACK_SECTION(hSection, -1, 0, false);
    return Status{};
}

Result<Mapping> MapView(KroHandle hSection, uint64_t nSize) {
    if (hSection == nullptr || nSize == 0) return Failed<Mapping>(ERROR_INVALID_PARAMETER);
    if (KRO_INJECT_FAULT(fault::Op::MapView)) return Failed<Mapping>(ERROR_NOT_ENOUGH_MEMORY);
    // The whole section: size 0.
    void* p = MapViewOfFile(hSection, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (p == nullptr) return Failed<Mapping>(GetLastError());
    KRO_TRACK(fault::Live::Views, +1, nSize);
    return Succeeded(Mapping{p, nSize});
}

Result<Mapping> CommitView(Mapping view) {
    if (view.pAddress == nullptr || view.nBytes == 0) return Failed<Mapping>(ERROR_INVALID_PARAMETER);
    if (view.nBytes > CommitLimit()) return Failed<Mapping>(ERROR_COMMITMENT_LIMIT);
    if (KRO_INJECT_FAULT(fault::Op::CommitView)) return Failed<Mapping>(ERROR_NOT_ENOUGH_MEMORY);
    void* p = VirtualAlloc(view.pAddress, static_cast<SIZE_T>(view.nBytes), kCommitTopDown, PAGE_READWRITE);
    if (p == nullptr) return Failed<Mapping>(GetLastError());
    return Succeeded(Mapping{p, view.nBytes});
}

Status FlushView(Mapping view) {
    if (view.pAddress == nullptr) return Failure(ERROR_INVALID_PARAMETER);
    if (KRO_INJECT_FAULT(fault::Op::FlushView)) return Failure(ERROR_WRITE_FAULT);
    if (!FlushViewOfFile(view.pAddress, 0)) return Failure(GetLastError());
    return Status{};
}

// The size is counted by the test build's seam only.
Status UnmapView(Mapping view) {
    if (view.pAddress == nullptr) return Failure(ERROR_INVALID_PARAMETER);
    if (KRO_INJECT_FAULT(fault::Op::UnmapView)) return Failure(ERROR_INVALID_ADDRESS);
    if (!UnmapViewOfFile(view.pAddress)) return Failure(GetLastError());
    KRO_TRACK(fault::Live::Views, -1, view.nBytes);
    return Status{};
}

// The pages of a paging-file section are committed with it: a plain copy.
// Windows maps a view's pages as they are touched; nothing maps them ahead.
void PopulateView(KroHandle /*hSection*/, Mapping /*view*/) {}

void CopyIntoSection(KroHandle /*hSection*/, uint64_t /*nOffset*/, void* pDest, const void* pSrc,
                     uint64_t nBytes) {
    std::memcpy(pDest, pSrc, static_cast<size_t>(nBytes));
}

void CopyFromSection(KroHandle /*hSection*/, uint64_t /*nOffset*/, void* pDest, const void* pSrc,
                     uint64_t nBytes) {
    std::memcpy(pDest, pSrc, static_cast<size_t>(nBytes));
}

}  // namespace os
}  // namespace kro
