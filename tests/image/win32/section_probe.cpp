// Sections are named objects of the session: open them by name, ask the
// system for their size, and walk the address space for mapped views.
#include <windows.h>
#include <winternl.h>

#include "../section_probe.h"

namespace kro_test {
namespace {

// Probes named sections from outside their owner: each lookup by name opens its own handle and
// closes it before returning, so no reference outlives the call. A name that cannot be opened
// gives false or 0 bytes. Counting views needs no handle and covers the whole process, whatever
// name is passed.
struct SectionBasicInformation {
    PVOID BaseAddress;
    ULONG Attributes;
    LARGE_INTEGER Size;
};
using NtQuerySectionFn = LONG(NTAPI*)(HANDLE, int, PVOID, SIZE_T, PSIZE_T);

}  // namespace

bool SectionExists(const std::wstring& name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

uint64_t SectionBytes(const std::wstring& name) {
    HANDLE h = OpenFileMappingW(SECTION_QUERY | FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) return 0;
    auto query = reinterpret_cast<NtQuerySectionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
    SectionBasicInformation info{};
    uint64_t size = 0;
    // A negative NTSTATUS is a failure and leaves the result at 0, the same as for a missing
    // section.
    if (query != nullptr && query(h, 0, &info, sizeof(info), nullptr) >= 0)
        size = static_cast<uint64_t>(info.Size.QuadPart);
    CloseHandle(h);
    return size;
}

uint64_t ReportedBytes(uint64_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t page = info.dwPageSize;
    // Rounds up to whole pages: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, 8192; 4096
    // and 0 stay as they are.
    return (bytes + page - 1) / page * page;
}

int MappedSectionViews(const std::wstring&) {
    int views = 0;
    const char* p = nullptr;
    MEMORY_BASIC_INFORMATION mbi;
    // Past the last user address VirtualQuery returns 0, which ends the walk.
    while (VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        // Differing page protection can split one view into several regions; only the one at the
        // allocation base counts, so a view counts once.
        if (mbi.Type == MEM_MAPPED && mbi.BaseAddress == mbi.AllocationBase) ++views;
        p = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return views;
}

}  // namespace kro_test
