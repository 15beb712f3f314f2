/* The C host's POSIX side: a registry file and a debugger-output file of
 * its own, named to the library through the environment. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kro_host.h"

/* Gives the C host a private directory under /tmp, fills the registry file there and exports both
   paths. HostSetUp must run first, because mkdtemp replaces the X's in g_dir with the real name on
   which the other paths are built. Counting reads the output file afresh on each call, so it sees
   what was written up to then. */
static char g_dir[] = "/tmp/kro-chost-XXXXXX";
static char g_registry[64];
static char g_output[64];
static char g_scratch[128];

static const char kRegistry[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n"
    "\"EnableChunkAllocate\"=dword:00000001\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer]\n"
    "\"DumpMsg\"=dword:00000001\n";

static void Fail(const char* what) {
    perror(what);
    exit(2);
}

void HostSetUp(void) {
    FILE* f;
    if (mkdtemp(g_dir) == NULL) Fail("mkdtemp");
    snprintf(g_registry, sizeof g_registry, "%s/registry.reg", g_dir);
    snprintf(g_output, sizeof g_output, "%s/debug.txt", g_dir);
    f = fopen(g_registry, "w");
    /* The result of fclose counts too, since buffered text may fail to reach the disk only at that
       point. */
    if (f == NULL || fputs(kRegistry, f) < 0 || fclose(f) != 0) Fail(g_registry);
    setenv("KRO_REGISTRY_FILE", g_registry, 1);
    setenv("KRO_DEBUG_OUTPUT", g_output, 1);
}

int HostOutputCount(const char* text) {
    FILE* f = fopen(g_output, "rb");
    char *all, *at;
    long size;
    int count = 0;
    if (f == NULL) return 0;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    all = malloc((size_t)size + 1);
    if (all == NULL) Fail("malloc");
    /* The count actually read replaces the size, so the terminator directly follows valid bytes. */
    size = (long)fread(all, 1, (size_t)size, f);
    all[size] = 0;
    fclose(f);
    /* Stepping on by one character counts overlapping matches: "aa" occurs twice in "aaa". */
    for (at = strstr(all, text); at != NULL; at = strstr(at + 1, text)) ++count;
    free(all);
    return count;
}

const char* HostScratchPath(const char* name) {
    snprintf(g_scratch, sizeof g_scratch, "%s/%s", g_dir, name);
    return g_scratch;
}

void HostTearDown(void) {
    char path[128];
    static const char* const kFiles[] = {"registry.reg", "debug.txt", "dump.bmp"};
    size_t i;
    for (i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s", g_dir, kFiles[i]);
        /* rmdir takes only an empty directory, so the files go first; one that was not created is
           ignored. */
        remove(path);
    }
    rmdir(g_dir);
}
