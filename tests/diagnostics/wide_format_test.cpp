// The wide-format convention: %s wide and %S narrow in a wide format, on
// whichever C library the build uses.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/wide_format.h"

namespace {

struct Case {
    const wchar_t* format;
    const wchar_t* translated;  // for C libraries that read wide %s as narrow
};

TEST(WideFormat, TranslationTable) {
    // %s gains an l, %S becomes %s and %hs loses its h. Flags and widths stay in place, so %-10s
    // turns into %-10ls, while %ls, %% and the number conversions pass through unchanged.
    const Case cases[] = {
        {L"%s", L"%ls"},
        {L"%S", L"%s"},
        {L"%ls", L"%ls"},
        {L"[%S]", L"[%s]"},
        {L"%-10s|%5S", L"%-10ls|%5s"},
        {L"%c%C", L"%lc%c"},
        {L"%hs", L"%s"},
        {L"100%% %d %03d %0x %ld %u", L"100%% %d %03d %0x %ld %u"},
        {L"[%ls][%ls][%d][p : %x] %s", L"[%ls][%ls][%d][p : %x] %ls"},
    };
    for (const Case& c : cases) {
        wchar_t out[128];
        ASSERT_TRUE(kro::TranslateWideFormat(c.format, out, 128));
        EXPECT_EQ(std::wstring(out), std::wstring(c.translated)) << "format " << c.format;
    }
    wchar_t small[3];
    // The result would be %ls%ls, six characters and a terminator. Three slots cannot hold it, so
    // the call has to report failure.
    EXPECT_FALSE(kro::TranslateWideFormat(L"%s%s", small, 3));
}

TEST(WideFormat, FormatsInTheLibraryConvention) {
    wchar_t out[64] = {};
    kro::FormatWide(out, 64, L"%s|%S|%ls|%d", L"wide", "narrow", L"long", 42);
    EXPECT_EQ(std::wstring(out), L"wide|narrow|long|42");
    kro::FormatWide(out, 64, L"%s-%d", L"CZEMImageBufferFMObject-0000002a-00000007-uid3", 2);
    EXPECT_EQ(std::wstring(out), L"CZEMImageBufferFMObject-0000002a-00000007-uid3-2");
}

TEST(WideFormat, CutsAtTheBufferAndTerminates) {
    wchar_t out[8];
    // The fill contains no zero, so the string ends after seven letters only if FormatWide writes
    // the terminator into the eighth slot itself.
    for (auto& c : out) c = L'#';
    kro::FormatWide(out, 8, L"%s", L"abcdefghijkl");
    EXPECT_EQ(std::wstring(out), L"abcdefg");
}

}  // namespace
