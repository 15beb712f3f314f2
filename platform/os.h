// The OS layer: the only place where the library meets the operating system.
//
// Contract, the same for both halves (platform/posix, platform/win32):
// - Every operation reports failure by its result and never throws. Pages,
//   sections, views and files answer a Status or a Result, which carries
//   the native code (GetLastError on Win32, errno on POSIX) taken where the
//   call failed, so that clean-up after a failure cannot change what a
//   message prints. The other operations answer null, false or a code.
// - Sizes are byte counts in 64 bits. A mapping or reservation is handed
//   back as it was made (address and bytes), because munmap needs the size;
//   Win32 ignores it.
// - Pages come zero-filled and page-aligned. A size of 0 fails everywhere.
// - A section is a named, paging-file-backed object that keeps its bytes
//   while no view exists and vanishes with its last handle. Creating a name
//   that already exists fails (Win32); POSIX sections cannot be opened by
//   name at all.
// - Under KRO_FAULT_INJECTION (test builds only) every operation that can
//   fail consults the fault seam first; see platform/fault.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KroPlatformTypes.h"

namespace kro {
namespace os {

// How a call ended: nError is the native code of a failure.
struct [[nodiscard]] Status {
    uint32_t nError = 0;
    bool bFailed = false;
    explicit operator bool() const { return !bFailed; }
};

inline Status Failure(uint32_t nError) { return Status{nError, true}; }

// A value and how the call that made it ended; the value is empty on failure.
template <typename T>
struct [[nodiscard]] Result {
    T value{};
    Status status;
    explicit operator bool() const { return static_cast<bool>(status); }
};

template <typename T>
Result<T> Succeeded(T value) {
    return Result<T>{value, Status{}};
}

template <typename T>
Result<T> Failed(uint32_t nError) {
    return Result<T>{T{}, Failure(nError)};
}

// Pages or a view: where it starts and how many bytes were asked for.
struct Mapping {
    void* pAddress = nullptr;
    uint64_t nBytes = 0;
};

// The native code of a request the memory could not back (ENOMEM;
// ERROR_NOT_ENOUGH_MEMORY), for refusals the library makes itself.
Status NoMemory();

// Process memory: reserve and commit, top-down, read-write. Reservations of
// 2 MiB and more ask for transparent huge pages where the system offers
// them (POSIX); ReleasePages takes the mapping ReservePages gave (an empty
// one is ignored).
Result<Mapping> ReservePages(uint64_t nSize);
void ReleasePages(Mapping pages);

// Commit accounting: what the library commits, counted together. A
// request is refused when what the process may still use could not hold it
// (POSIX: the memory cgroup's limit or the machine's memory, and the swap it
// may use, less what is used and cannot be reclaimed, counting every charge
// held whose pages are not touched yet; Win32: the commit the system reports
// available). CommitFits only asks; ChargeCommit also holds the bytes until
// RefundCommit (the allocation then failed) or, once RecordCommit has kept
// the charge under the address of what was made, ReleaseCommit. A charge
// RecordCommit could not keep is given back by ReleaseCommit's nBytes;
// ReleaseCommit(p, 0) gives back whatever was recorded under p, if anything.
bool CommitFits(uint64_t nBytes);
bool ChargeCommit(uint64_t nBytes);
void RefundCommit(uint64_t nBytes);
bool RecordCommit(const void* pAddress, uint64_t nBytes);
void ReleaseCommit(const void* pAddress, uint64_t nBytes);
// The charges held (Win32 holds none), for tests that every path gives back.
uint64_t CommittedBytes();
// Heap blocks of this size and more are charged (platform/heap.h); smaller
// ones are only checked (the kernel's figure shows them once written).
// ReleaseHeapCommit gives back the charge of a block about to be freed.
constexpr uint64_t kChargedHeapBytes = 64u << 10;
void ReleaseHeapCommit(void* p);

// The most heap memory one request may take: what the system could back at
// all (the system's commit limit: memory and swap or page files, or a
// memory cgroup's limit where it is lower). Pages and committed sections
// are held to the same limit.
uint64_t HeapLimit();

// Paging-file sections. bReserveOnly creates the section with its pages
// reserved, to be committed through a view (CommitView); otherwise the
// whole size is committed at creation. A view maps the section's first
// nSize bytes; CommitView commits the whole view and answers the committed
// pages, which start where the view does.
Result<KroHandle> CreateSection(const wchar_t* pszName, uint64_t nSize, bool bReserveOnly);
Status CloseSection(KroHandle hSection);
Result<Mapping> MapView(KroHandle hSection, uint64_t nSize);
Result<Mapping> CommitView(Mapping view);
Status FlushView(Mapping view);
Status UnmapView(Mapping view);
// Copies nBytes from pSrc to pDest, which is where byte nOffset of hSection
// lies in a view of it, by whichever way is cheaper for pages the view has
// not touched yet (POSIX: through the section itself; Win32: a plain copy).
// Only bulk copies into storage use it; a new view is never populated.
void CopyIntoSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes);
// The other way: nBytes from pSrc, where byte nOffset of hSection lies in a
// view of it, to pDest; pages the view has not mapped are read from the
// section itself (POSIX), faulting nothing in. Win32: a plain copy.
void CopyFromSection(KroHandle hSection, uint64_t nOffset, void* pDest, const void* pSrc, uint64_t nBytes);

// Maps every page of a view at once, for a swap-in that hands the storage to
// the host (POSIX: where the system offers it; Win32: nothing). Never fails:
// pages not mapped fault in as the host reaches them.
void PopulateView(KroHandle hSection, Mapping view);

// Recursive lock stored in the shared class declarations.
void InitLock(KroCriticalSection* pLock);
void EnterLock(KroCriticalSection* pLock);
// Enters the lock only if no other thread holds it (the holder may enter
// again); false, without waiting, otherwise.
bool TryEnterLock(KroCriticalSection* pLock);
void LeaveLock(KroCriticalSection* pLock);
void DeleteLock(KroCriticalSection* pLock);

struct AdoptLock {};  // the lock is held already; the guard only leaves it

// Holds a lock from its construction to the end of its scope.
class LockGuard {
public:
    explicit LockGuard(KroCriticalSection* pLock) : m_pLock(pLock) { EnterLock(pLock); }
    LockGuard(KroCriticalSection* pLock, AdoptLock) : m_pLock(pLock) {}
    ~LockGuard() { LeaveLock(m_pLock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    KroCriticalSection* m_pLock;
};

// Clock and identity.
uint32_t TickCount();
uint32_t ProcessId();
uint32_t ThreadId();
void LocalClock(int* pnHour, int* pnMinute, int* pnSecond);

// Registry: open HKEY_LOCAL_MACHINE\pszKey for querying, read pszValue into
// pBuffer (*pnSize bytes, updated to the value's size), close the key.
enum class RegistryRead {
    NoKey,   // the key cannot be opened
    Ok,      // the value was read
    Failed,  // the key exists; the value is missing or does not fit
};
RegistryRead ReadRegistryValue(const wchar_t* pszKey, const wchar_t* pszValue, void* pBuffer,
                               uint32_t* pnSize);

// While a RegistryBatch lives, the reads of this thread see one state of the
// registry: the POSIX half checks its file once for the whole batch instead
// of once per read (an image buffer's construction reads two keys).
class RegistryBatch {
public:
    RegistryBatch();
    ~RegistryBatch();
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;
};

// Debugger output: one line per call.
void DebugOutputA(const char* pszLine);
void DebugOutputW(const wchar_t* pszLine);

// Files for bitmap dumps. CreateFileForWrite makes a new, empty file for
// the regular file an open of the path reaches (links followed as the
// system follows them; a missing file is created) and nothing else: a FIFO,
// a device, a directory or a file the host may not write fails, and opening
// never waits. CommitFile closes it and puts it in the target's place;
// DiscardFile closes and removes it. Until CommitFile succeeds the target
// is untouched, so a dump that fails leaves whatever the path named.
Result<KroHandle> CreateFileForWrite(const char* pszPath);
// Whether a file of nBytes may be written at all (POSIX: RLIMIT_FSIZE,
// which would otherwise end the process with SIGXFSZ part-way through).
bool FileSizeAllowed(uint64_t nBytes);
Status WriteFile(KroHandle hFile, const void* pData, uint32_t nSize);
// A failure, with the new file removed and the target untouched, when the
// file could not be closed or renamed.
Status CommitFile(KroHandle hFile);
void DiscardFile(KroHandle hFile);

// The host's Python runtime: the address of each of nCount functions named
// in ppszNames, all from the one runtime found, into ppFunctions. POSIX
// looks in the process's global scope; Win32 in python3.dll, else in the
// first loaded python3*.dll that exports every name. The runtime found is
// pinned, so the addresses stay valid for the life of the process. False,
// with ppFunctions untouched, when no loaded runtime has them all.
bool FindPythonFunctions(const char* const* ppszNames, void** ppFunctions, size_t nCount);

// Keeps the library mapped until the process ends, whatever the host
// unloads: buffers outlive their allocator and call into the library's code.
// The shared object is linked so (-z nodelete); the DLL pins itself here.
void PinLibrary();

}  // namespace os
}  // namespace kro
