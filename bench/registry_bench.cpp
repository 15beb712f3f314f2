// The registry reads of an image buffer's construction (its kind's DumpMsg
// and EnableChunkAllocate, under one batch) with a registry file in place,
// against a stat() of that file: what a construction pays to know the file
// is unchanged. Two ways of knowing: the watch on the path, and the identity
// check the library makes where the path cannot be watched (here: the path
// goes through a symbolic link). Both read the same file by the same name;
// each side's stat() goes through the same path as its reads.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os.h"

namespace {

constexpr const wchar_t* kRoot = L"SOFTWARE\\Quorvel\\Ondrevale";
constexpr const wchar_t* kImageKey = L"SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer";

// A registry as a host installs it: chunked storage on, messages off.
constexpr const char* kRegText =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\r\n"
    "\"EnableChunkAllocate\"=dword:00000001\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale\\CZEMImageBuffer]\r\n"
    "\"DumpMsg\"=dword:00000000\r\n";

// base/d/registry.reg is the file the library reads. base/d is a directory
// of its own (the watch holds) or a link to base/linked (it cannot).
struct Files {
    Files() {
        const char* dir = std::getenv("KRO_BENCH_DIR");
        base = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/kro-registry-bench-" +
               std::to_string(getpid());
        mkdir(base.c_str(), 0700);
        mkdir((base + "/linked").c_str(), 0700);
        mkdir((base + "/d").c_str(), 0700);
        std::ofstream(base + "/linked/registry.reg", std::ios::binary) << kRegText;
        std::ofstream(base + "/d/registry.reg", std::ios::binary) << kRegText;
        path = base + "/d/registry.reg";
        // Before the library's first read: it reads the variable once.
        setenv("KRO_REGISTRY_FILE", path.c_str(), 1);
    }
    ~Files() {
        UseLink(false);
        for (const char* file : {"/d/registry.reg", "/linked/registry.reg"}) unlink((base + file).c_str());
        for (const char* folder : {"/d", "/linked", ""}) rmdir((base + folder).c_str());
    }

    // Puts the link, or the directory of its own, at base/d.
    void UseLink(bool bLink) {
        const std::string d = base + "/d", parked = base + "/parked";
        struct stat st {};
        const bool isLink = lstat(d.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (bLink == isLink) return;
        if (bLink) {
            rename(d.c_str(), parked.c_str());
            symlink("linked", d.c_str());
        } else {
            unlink(d.c_str());
            rename(parked.c_str(), d.c_str());
        }
    }

    std::string base;
    std::string path;
};

Files& TheFiles() {
    static Files files;
    return files;
}

uint32_t ReadOne(const wchar_t* key, const wchar_t* value) {
    uint32_t data = 0;
    uint32_t size = sizeof(data);
    kro::os::ReadRegistryValue(key, value, &data, &size);
    return data;
}

// An image buffer construction's reads.
uint32_t CreatesReads() {
    kro::os::RegistryBatch batch;
    return ReadOne(kImageKey, L"DumpMsg") + ReadOne(kRoot, L"EnableChunkAllocate");
}

template <bool kLinked>
void BM_Reads_library(benchmark::State& state) {
    Files& files = TheFiles();
    files.UseLink(kLinked);
    if (CreatesReads() != 1) {  // the change of path seen, the file read again
        state.SkipWithError("the registry file was not read");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(CreatesReads());
    state.SetLabel(kLinked ? "two reads in a batch, the file's identity checked"
                           : "two reads in a batch, the watch asked");
}

template <bool kLinked>
void BM_Reads_raw(benchmark::State& state) {
    Files& files = TheFiles();
    files.UseLink(kLinked);
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(stat(files.path.c_str(), &st));
    state.SetLabel(kLinked ? "stat() of the file through the link" : "stat() of the file");
}

}  // namespace

BENCHMARK(BM_Reads_library<false>)->Name("CreateRegistryReadsWatched/library");
BENCHMARK(BM_Reads_raw<false>)->Name("CreateRegistryReadsWatched/raw");
BENCHMARK(BM_Reads_library<true>)->Name("CreateRegistryReadsStatted/library");
BENCHMARK(BM_Reads_raw<true>)->Name("CreateRegistryReadsStatted/raw");
