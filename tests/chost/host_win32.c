/* The C host's Windows side: HKEY_LOCAL_MACHINE of this process redirected
 * to a volatile scratch key under HKEY_CURRENT_USER, and the debugger output
 * caught by a vectored handler, as a debugger would see it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kro_host.h"

/* Prepares registry values under a key named after the process id and gathers debugger output in
   memory. Once HostSetUp has registered OnDebugOutput, each caught line goes through Append into
   g_text, which HostOutputCount searches. Setup therefore comes before the output to be counted,
   and HostTearDown ends the redirection before it closes and deletes the key behind it. */
#define PRINT_EXCEPTION 0x40010006u      /* DBG_PRINTEXCEPTION_C */
#define PRINT_EXCEPTION_WIDE 0x4001000Au /* DBG_PRINTEXCEPTION_WIDE_C */

static wchar_t g_scratchKey[96];
static HKEY g_root;
static char* g_text;
static size_t g_length;
static char g_scratch[MAX_PATH];
static char g_dir[MAX_PATH];

static void Fail(const char* what, long code) {
    fprintf(stderr, "%s failed: %ld\n", what, code);
    exit(2);
}

static void Append(const char* text, size_t n) {
    /* A separate pointer keeps the text collected so far if realloc fails; only the new piece is
       lost. The extra byte holds the terminator that strstr needs. */
    char* grown = realloc(g_text, g_length + n + 1);
    if (grown == NULL) return;
    g_text = grown;
    memcpy(g_text + g_length, text, n);
    g_length += n;
    g_text[g_length] = 0;
}

/* The first parameter is the length with its terminator. The library's
 * texts are ASCII, so a wide line is narrowed character by character. */
static LONG CALLBACK OnDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    size_t length, i;
    /* Other exceptions, and records without both length and pointer, pass on to the next handler. */
    if ((record->ExceptionCode != PRINT_EXCEPTION && record->ExceptionCode != PRINT_EXCEPTION_WIDE) ||
        record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    length = (size_t)record->ExceptionInformation[0];
    if (record->ExceptionCode == PRINT_EXCEPTION_WIDE) {
        const wchar_t* text = (const wchar_t*)record->ExceptionInformation[1];
        /* Comparing i + 1 leaves the terminator out and copes with a zero length: for "hello" the
           length is 6 and the last index read is 4. */
        for (i = 0; text != NULL && i + 1 < length && text[i] != 0; ++i) {
            const char c = text[i] < 128 ? (char)text[i] : '?';
            Append(&c, 1);
        }
    } else {
        const char* text = (const char*)record->ExceptionInformation[1];
        /* The test for a positive length keeps length - 1 from wrapping round to a huge size. */
        if (text != NULL && length > 0) Append(text, strnlen(text, length - 1));
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

static void SetDword(const wchar_t* subkey, const wchar_t* name, DWORD value) {
    HKEY key;
    /* The parent key is volatile, and Windows refuses a non-volatile subkey beneath such a key. */
    LONG rc = RegCreateKeyExW(g_root, subkey, 0, NULL, REG_OPTION_VOLATILE, KEY_SET_VALUE, NULL, &key, NULL);
    if (rc != ERROR_SUCCESS) Fail("RegCreateKeyExW", rc);
    rc = RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    if (rc != ERROR_SUCCESS) Fail("RegSetValueExW", rc);
    RegCloseKey(key);
}

void HostSetUp(void) {
    LONG rc;
    DWORD n;
    swprintf(g_scratchKey, sizeof g_scratchKey / sizeof g_scratchKey[0],
             L"Software\\KroBufferAllocatorTests\\chost-%lu", (unsigned long)GetCurrentProcessId());
    /* An earlier process with the same id may have left its key behind; its values must not mix
       with this run's. Usually there is none, so the result is ignored. */
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratchKey);
    rc = RegCreateKeyExW(HKEY_CURRENT_USER, g_scratchKey, 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL,
                         &g_root, NULL);
    if (rc != ERROR_SUCCESS) Fail("creating the scratch key", rc);
    rc = RegOverridePredefKey(HKEY_LOCAL_MACHINE, g_root);
    if (rc != ERROR_SUCCESS) Fail("RegOverridePredefKey", rc);
    SetDword(L"SOFTWARE\\Quorvel\\Ondrevale", L"EnableChunkAllocate", 1);
    SetDword(L"SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer", L"DumpMsg", 1);
    AddVectoredExceptionHandler(1, OnDebugOutput);

    n = GetTempPathA(MAX_PATH, g_dir);
    /* The 40 characters held back leave room for the directory name: "kro-chost-" takes 10 and a
       process id at most 10 more. */
    if (n == 0 || n > MAX_PATH - 40) Fail("GetTempPathA", (long)GetLastError());
    snprintf(g_dir + n, MAX_PATH - n, "kro-chost-%lu", (unsigned long)GetCurrentProcessId());
    /* A directory left by an earlier process with the same id is used again. */
    if (!CreateDirectoryA(g_dir, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        Fail("CreateDirectoryA", (long)GetLastError());
}

int HostOutputCount(const char* text) {
    const char* at;
    int count = 0;
    if (g_text == NULL) return 0;
    for (at = strstr(g_text, text); at != NULL; at = strstr(at + 1, text)) ++count;
    return count;
}

const char* HostScratchPath(const char* name) {
    snprintf(g_scratch, sizeof g_scratch, "%s\\%s", g_dir, name);
    return g_scratch;
}

void HostTearDown(void) {
    DeleteFileA(HostScratchPath("dump.bmp"));
    RemoveDirectoryA(g_dir);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
    RegCloseKey(g_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratchKey);
    free(g_text);
}
