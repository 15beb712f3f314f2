// A guided tour of what a host does with KroBufferAllocator. It loads the
// library at run time, as a host loads a plug-in, writes the settings the
// library reads (chunked storage and debug messages on), and walks through
// the storage kinds, the bulk copy, swapping of file-mapped images, an
// animation on the real clock, a bitmap dump, the decode parameters and the
// debug log. Every step checks what it shows; the exit status says whether
// all checks held.
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "report.h"
#include "tour.h"

namespace tour {
namespace {

// Trace lines come with a time, process and thread prefix; the tour keeps
// them to show a few at the end.
class TraceSink : public ITraceSink {
public:
    int32_t Reserved0() override { return 0; }
    int32_t Reserved1() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t Trace(const wchar_t* pszLine) override {
        m_lines.push_back(Narrow(pszLine));
        return 0;
    }
    std::vector<std::string> m_lines;
};

std::string LibraryPath(const Options& options) {
    if (!options.library.empty()) return options.library;
    return ExecutableDirectory() + KRO_TOUR_LIBRARY_NAME;
}

}  // namespace

std::string Tour::File(const std::string& name) const { return directory + PathSeparator() + name; }

void Tour::Expect(bool condition, const std::string& what) {
    if (condition) return;
    ++failures;
    std::printf("  !! check failed: %s\n", what.c_str());
}

bool Tour::SetChunkSwitch(bool on) {
    std::string error;
    if (WriteSettings(directory, Settings{on, true}, &error)) return true;
    std::printf("  !! settings: %s\n", error.c_str());
    ++failures;
    return false;
}

}  // namespace tour

int main(int argc, char** argv) {
    using namespace tour;
    Tour tour;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, &tour.options, &exitCode)) return exitCode;

    std::string error;
    tour.directory = tour.options.out;
    if (tour.directory.empty() ? !MakeScratchDirectory(&tour.directory, &error)
                               : !EnsureDirectory(tour.directory, &error)) {
        std::fprintf(stderr, "no directory for the files of the run: %s\n", error.c_str());
        return 1;
    }
    // Both before the library is loaded: it reads them on first use.
    if (!CaptureDebugOutput(tour.File("debug.log"), &error) ||
        !WriteSettings(tour.directory, Settings{true, true}, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!tour.options.python.empty() && !LoadPython(tour.options.python, &error))
        tour.Expect(false, "loading " + tour.options.python + ": " + error);

    const std::string path = LibraryPath(tour.options);
    void* library = OpenLibrary(path, &error);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
        RemoveSettings();
        return 1;
    }
    tour.create = reinterpret_cast<decltype(&CreateKroBufferAllocator)>(
        FindSymbol(library, "CreateKroBufferAllocator"));
    tour.destroy = reinterpret_cast<decltype(&DeleteKroBufferAllocator)>(
        FindSymbol(library, "DeleteKroBufferAllocator"));
    if (tour.create == nullptr || tour.destroy == nullptr) {
        std::fprintf(stderr, "%s does not export CreateKroBufferAllocator and DeleteKroBufferAllocator\n",
                     path.c_str());
        RemoveSettings();
        return 1;
    }

    std::printf("KroBufferAllocator tour (headers %s)\n", KRO_BUFFER_ALLOCATOR_VERSION_STRING);
    std::printf(
        "  library   %s, loaded at run time: reached through its two exports, the virtual slots\n"
        "            and the members the headers declare\n",
        path.c_str());
    std::printf("  files     %s\n", tour.directory.c_str());
    std::printf(
        "  settings  EnableChunkAllocate=1, DumpMsg=1 for CBufferAllocator, KroBlockBuffer and "
        "CZEMImageBuffer\n");

    tour.allocator = tour.create();
    if (tour.allocator == nullptr) {
        std::fprintf(stderr, "CreateKroBufferAllocator returned null\n");
        RemoveSettings();
        return 1;
    }
    TraceSink sink;
    tour.allocator->SetTraceSink(&sink);

    StorageKinds(tour);
    BulkCopy(tour);
    Swapping(tour);
    Animation(tour);
    TestPattern(tour);
    DecodeParameters(tour);

    tour.allocator->SetTraceSink(nullptr);
    tour.destroy(tour.allocator);
    DebugLog(tour, sink.m_lines);
    RemoveSettings();

    if (tour.failures == 0)
        std::printf("\nEvery check of the tour held.\n");
    else
        std::printf("\n%d check(s) of the tour failed.\n", tour.failures);
    return tour.failures == 0 ? 0 : 1;
}
