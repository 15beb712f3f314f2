// The guided tour of a host's use of KroBufferAllocator. Each section is
// a file of its own; main.cpp loads the library and runs them in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"

namespace tour {

struct Options {
    int32_t width = 4000;
    int32_t height = 3000;
    int count = 8;         // large file-mapped images kept alive at once
    int frames = 10;       // frames of the animation
    int32_t delay = 100;   // milliseconds per frame
    double seconds = 2.0;  // how long the animation plays
    std::string out;       // directory for the files of the run; empty: a new one
    std::string library;   // the library to load; empty: beside the tour
    std::string python;    // an interpreter library to load first, for section 7
};

// Parses the command line; false (after printing why or the usage) ends the run.
bool ParseOptions(int argc, char** argv, Options* options, int* exitCode);

struct Tour {
    Options options;
    std::string directory;  // files of this run
    IBufferAllocator* allocator = nullptr;
    decltype(&CreateKroBufferAllocator) create = nullptr;
    decltype(&DeleteKroBufferAllocator) destroy = nullptr;
    int failures = 0;

    std::string File(const std::string& name) const;
    // Counts a failed expectation and says what it was.
    void Expect(bool condition, const std::string& what);
    // Rewrites the library's settings; messages stay on.
    bool SetChunkSwitch(bool on);
};

void StorageKinds(Tour& tour);
void BulkCopy(Tour& tour);
void Swapping(Tour& tour);
void Animation(Tour& tour);
void TestPattern(Tour& tour);
void DecodeParameters(Tour& tour);
void DebugLog(Tour& tour, const std::vector<std::string>& traceLines);

// The storage pointer that Lock hands out, described for the kind granted.
std::string DescribeStorage(CZEMImageBuffer* image, void* storage);

}  // namespace tour
