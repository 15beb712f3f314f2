/*
 * Turns the command line into the Options that the rest of the tour reads. ParseOptions goes
 * through the arguments in pairs of name and value, checks numbers against fixed limits and stops
 * at the first mistake with a message on stderr. A false return tells main to leave at once with
 * the exit code set here: 0 after the help text, 2 after an error.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tour.h"

namespace tour {
namespace {

void Usage(const char* program) {
    std::printf(
        "usage: %s [options]\n"
        "  --size WxH       size of the large images (default 4000x3000, 4 bytes per pixel)\n"
        "  --count N        large file-mapped images kept alive at once (default 8)\n"
        "  --frames N       frames of the animation (default 10)\n"
        "  --delay MS       milliseconds per frame (default 100)\n"
        "  --seconds S      how long the animation plays (default 2)\n"
        "  --out DIR        directory for the files of the run (default: a new temporary one)\n"
        "  --library PATH   the library to load (default: the one beside the tour)\n"
        "  --python PATH    load this Python library and start it, to show the decode\n"
        "                   parameters as a dictionary\n",
        program);
}

// Accepts a whole decimal number from 1 to max. Text without digits leaves end at text, and "12x"
// leaves end at the x, so both fail. On overflow strtol returns LONG_MAX, which is above the
// limits used here.
bool Positive(const char* text, long max, long* value) {
    char* end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == 0 && *value >= 1 && *value <= max;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, int* exitCode) {
    *exitCode = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(argv[0]);
            *exitCode = 0;
            return false;
        }
        // Every option after this point takes a value, so a name in last place is an error, even
        // an unknown one.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value (try --help)\n", argv[0], option.c_str());
            return false;
        }
        // Takes the next argument whatever it looks like and steps over it, so the loop goes on
        // with the next name.
        const char* value = argv[++i];
        long n = 0;
        bool ok = true;
        if (option == "--size") {
            long w = 0, h = 0;
            const char* x = std::strchr(value, 'x');
            // For "4000x3000", x points at the fifth character: the copy up to it is "4000" and x
            // + 1 is "3000". The limit keeps 20000 x 20000 x 4 = 1,600,000,000 bytes within
            // int32_t.
            ok = x != nullptr && Positive(std::string(value, x).c_str(), 20000, &w) &&
                 Positive(x + 1, 20000, &h);
            o->width = static_cast<int32_t>(w);
            o->height = static_cast<int32_t>(h);
        } else if (option == "--count") {
            ok = Positive(value, 1000, &n);
            o->count = static_cast<int>(n);
        } else if (option == "--frames") {
            ok = Positive(value, 1000, &n);
            o->frames = static_cast<int>(n);
        } else if (option == "--delay") {
            ok = Positive(value, 10000, &n);
            o->delay = static_cast<int32_t>(n);
        } else if (option == "--seconds") {
            char* end = nullptr;
            o->seconds = std::strtod(value, &end);
            // The comparisons also turn away "nan" and "inf", which strtod accepts.
            ok = end != value && *end == 0 && o->seconds > 0 && o->seconds <= 600;
        } else if (option == "--out") {
            o->out = value;
        } else if (option == "--library") {
            o->library = value;
        } else if (option == "--python") {
            o->python = value;
        } else {
            std::fprintf(stderr, "%s: unknown option %s (try --help)\n", argv[0], option.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", argv[0], option.c_str(), value);
            return false;
        }
    }
    return true;
}

}  // namespace tour
