// The few Win32 functions these programs call, declared as the system's
// headers do: the programs have no C runtime and include no SDK headers.
#pragma once

// Declares by hand the slice of the Win32 API that lets a program write output, read files, start
// threads, query version data, edit the registry and catch exceptions. The basic types come first
// and must keep the system's widths, because the prototypes and structs below are built from them
// and nothing checks them against the DLLs. The constants and handle macros supply arguments and
// results for those calls.
typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;
// 64 bits wide, so these declarations fit 64-bit targets, where it also matches the size type the
// compiler expects in memcpy, memset and memcmp.
typedef unsigned long long SIZE_T;

// C linkage keeps the exported names undecorated, so the import libraries can resolve them.
#define KRO_WINAPI extern "C" __declspec(dllimport)

KRO_WINAPI HANDLE GetStdHandle(DWORD nStdHandle);
KRO_WINAPI BOOL WriteFile(HANDLE hFile, const void* pBuffer, DWORD nBytes, DWORD* pWritten,
                          void* pOverlapped);
KRO_WINAPI BOOL ReadFile(HANDLE hFile, void* pBuffer, DWORD nBytes, DWORD* pRead, void* pOverlapped);
KRO_WINAPI HANDLE CreateFileA(const char* pszName, DWORD access, DWORD share, void* security,
                              DWORD disposition, DWORD flags, HANDLE hTemplate);
KRO_WINAPI BOOL CloseHandle(HANDLE h);
KRO_WINAPI BOOL DeleteFileA(const char* pszName);
KRO_WINAPI DWORD GetTempPathA(DWORD nLength, char* pBuffer);
// The noreturn mark lets a function with a result, such as _purecall, end in this call without a
// return statement.
KRO_WINAPI __declspec(noreturn) void ExitProcess(unsigned int code);
KRO_WINAPI const char* GetCommandLineA();
KRO_WINAPI HANDLE GetProcessHeap();
KRO_WINAPI void* HeapAlloc(HANDLE hHeap, DWORD flags, SIZE_T nBytes);
KRO_WINAPI BOOL HeapFree(HANDLE hHeap, DWORD flags, void* p);
KRO_WINAPI HANDLE CreateThread(void* security, SIZE_T stack, DWORD(__stdcall* start)(void*), void* param,
                               DWORD flags, DWORD* pId);
KRO_WINAPI DWORD WaitForSingleObject(HANDLE h, DWORD ms);
KRO_WINAPI HANDLE GetModuleHandleW(const wchar_t* pszName);
KRO_WINAPI DWORD GetModuleFileNameW(HANDLE hModule, wchar_t* pBuffer, DWORD nSize);
// version.dll
KRO_WINAPI DWORD GetFileVersionInfoSizeW(const wchar_t* pszName, DWORD* pHandle);
KRO_WINAPI BOOL GetFileVersionInfoW(const wchar_t* pszName, DWORD handle, DWORD nBytes, void* pData);
KRO_WINAPI BOOL VerQueryValueW(const void* pBlock, const wchar_t* pszSubBlock, void** ppBuffer,
                               unsigned int* pnLength);

// Wraps to 0xFFFFFFF5, the value GetStdHandle takes for standard output.
constexpr DWORD kStdOutput = static_cast<DWORD>(-11);
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kOpenExisting = 3;
constexpr DWORD kInfinite = 0xFFFFFFFFu;
// CreateFileA reports failure with this all-ones handle, not with null. It is a macro because a
// constexpr cannot hold a reinterpret_cast.
#define KRO_INVALID_HANDLE (reinterpret_cast<HANDLE>(static_cast<long long>(-1)))

// The registry (advapi32.dll) and the debugger output, for the host's set-up.
typedef void* HKEY;
// The system fills this in, so order and widths must stay: address lies at offset 16, and four
// bytes of padding after parameterCount put information at offset 32.
struct ExceptionRecord {
    DWORD code;
    DWORD flags;
    ExceptionRecord* next;
    void* address;
    DWORD parameterCount;
    unsigned long long information[15];
};
struct ExceptionPointers {
    ExceptionRecord* record;
    void* context;
};
// The registry calls return their error code directly, with 0 for success.
KRO_WINAPI long RegCreateKeyExW(HKEY hKey, const wchar_t* pszSubKey, DWORD reserved, wchar_t* pszClass,
                                DWORD options, DWORD access, void* security, HKEY* phResult,
                                DWORD* pDisposition);
KRO_WINAPI long RegSetValueExW(HKEY hKey, const wchar_t* pszName, DWORD reserved, DWORD type,
                               const unsigned char* pData, DWORD nBytes);
KRO_WINAPI long RegOverridePredefKey(HKEY hKey, HKEY hNewKey);
KRO_WINAPI long RegDeleteTreeW(HKEY hKey, const wchar_t* pszSubKey);
KRO_WINAPI long RegCloseKey(HKEY hKey);
KRO_WINAPI DWORD GetCurrentProcessId();
KRO_WINAPI void* AddVectoredExceptionHandler(DWORD first, long(__stdcall* handler)(ExceptionPointers*));
KRO_WINAPI DWORD RemoveVectoredExceptionHandler(void* handle);

// The cast through int sign-extends the value to 0xFFFFFFFF80000001, as the system defines its
// predefined keys on 64 bits.
#define KRO_HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<long long>(static_cast<int>(0x80000001u))))
#define KRO_HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<long long>(static_cast<int>(0x80000002u))))
constexpr DWORD kRegOptionVolatile = 1;
constexpr DWORD kKeyAllAccess = 0xF003F;
constexpr DWORD kKeySetValue = 2;
constexpr DWORD kRegDword = 4;
