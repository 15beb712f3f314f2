// Reading registry values: sizes as on Windows, and the .reg parser's
// handling of every value form and of malformed files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "registry_reads.h"
#include "trace_sink.h"

namespace {

using kro::os::RegistryRead;
using kro_test::RegFileTest;
using kro_test::RegistryTest;

TEST_F(RegistryTest, ValuesKeepTheirWindowsSizes) {
    const std::wstring key = kro_test::kRootKey;
    registry.SetDword(key, L"Dword", 0x01020304);
    registry.SetString(key, L"Zero", L"0");
    registry.SetString(key, L"Empty", L"");
    registry.SetBinary(key, L"Qword", 11, {1, 2, 3, 4, 5, 6, 7, 8});

    // Read fills the buffer with 0xCC and sets size back to 64 before each call, so the sizes and
    // bytes checked below cannot be left over from an earlier read.
    ASSERT_EQ(Read(key.c_str(), L"Dword"), RegistryRead::Ok);
    EXPECT_EQ(size, 4u);
    // The dword is stored low byte first: 0x01020304 gives 04 03 02 01.
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[3], 1);
    ASSERT_EQ(Read(key.c_str(), L"Zero"), RegistryRead::Ok);
    EXPECT_EQ(size, 4u);  // UTF-16 '0' and its terminator
    EXPECT_EQ(buffer[0], '0');
    ASSERT_EQ(Read(key.c_str(), L"Empty"), RegistryRead::Ok);
    // An empty string still holds its two-byte terminator. Sizes count UTF-16 units even where
    // wchar_t is four bytes wide.
    EXPECT_EQ(size, 2u);
    // Too small a buffer fails as ERROR_MORE_DATA does and reports the size.
    EXPECT_EQ(Read(key.c_str(), L"Qword", 4), RegistryRead::Failed);
    // size went in as the capacity, 4, and comes back as the 8 bytes the value needs, so a caller
    // can retry with a larger buffer.
    EXPECT_EQ(size, 8u);
    // A missing value under an existing key is Failed; NoKey is kept for a key that does not
    // exist.
    EXPECT_EQ(Read(key.c_str(), L"Missing"), RegistryRead::Failed);
    EXPECT_EQ(Read(L"SOFTWARE\\Nowhere", L"Dword"), RegistryRead::NoKey);
}

TEST_F(RegistryTest, NamesCompareCaseInsensitively) {
    registry.SetDword(kro_test::KindKey(L"CZEMImageBuffer"), L"DumpMsg", 1);
    // Both the key path and the value name differ in case from what was stored.
    EXPECT_EQ(Read(L"software\\QUORVEL\\ondrevale\\czemimagebuffer", L"DUMPMSG"), RegistryRead::Ok);
}

TEST_F(RegFileTest, ParsesEveryValueForm) {
    registry.Load(
        "REGEDIT4\n"
        "; a comment\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n"
        "\"EnableChunkAllocate\"=dword:00000001\n"
        "\"Text\"=\"a\\\"b\\\\c\"\n"
        "\"Hex\"=hex:01,02,\\\n"
        "  03\n"
        "\"Expand\"=hex(2):41,00,00,00\n"
        "\"Deleted\"=dword:00000005\n"
        "\"Deleted\"=-\n"
        "@=\"default\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale\\Gone]\n"
        "\"DumpMsg\"=dword:1\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale\\Gone]\n");
    const wchar_t* key = kro_test::kRootKey;
    ASSERT_EQ(Read(key, L"EnableChunkAllocate"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 1);
    ASSERT_EQ(Read(key, L"Text"), RegistryRead::Ok);
    EXPECT_EQ(size, 12u);  // a " b \ c and the terminator, UTF-16
    // Each character takes two bytes, low byte first, so the quote at index 1 is at byte 2 and the
    // backslash at index 3 is at byte 6.
    EXPECT_EQ(buffer[2], '"');
    EXPECT_EQ(buffer[6], '\\');
    ASSERT_EQ(Read(key, L"Hex"), RegistryRead::Ok);
    // The trailing backslash joins the next line to the value, whose leading blanks are skipped:
    // 01,02 and 03 make one value.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[2], 3);
    ASSERT_EQ(Read(key, L"Expand"), RegistryRead::Ok);
    // The hex(2) bytes are returned as written, with no terminator added to the one they already
    // contain.
    EXPECT_EQ(size, 4u);
    // The later "=-" line removes only the value; its key remains, hence Failed and not NoKey.
    EXPECT_EQ(Read(key, L"Deleted"), RegistryRead::Failed);
    // The "@" line sets the key's default value, which is read by an empty name.
    EXPECT_EQ(Read(key, L""), RegistryRead::Ok);
    // The section with a leading minus removes the key created just above it, together with its
    // value.
    EXPECT_EQ(Read(kro_test::KindKey(L"Gone").c_str(), L"DumpMsg"), RegistryRead::NoKey);
}

TEST_F(RegFileTest, MalformedContentIsIgnored) {
    // Files in which the key never comes into being.
    const char* const noKey[] = {
        "",
        "not a registry file\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n\"A\"=dword:1\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale\n\"A\"=dword:1\n",
        "REGEDIT4\n\"A\"=dword:1\n",
        "\xff\xfe[\x00\xff",
        "REGEDIT4\n\xc3\x28\xe2\x82\n[\xf0\x9f\x98\x80]\n\"\xff\"=dword:1\n",
    };
    for (const char* text : noKey) {
        registry.Load(text);
        // NoKey, not Failed: a wrong header, an unclosed bracket or a value line before any
        // section must not create the key, even when the other lines are well formed.
        EXPECT_EQ(Read(kro_test::kRootKey, L"A"), RegistryRead::NoKey) << text;
    }
    // A valid key whose every value line is malformed, and one good line after them.
    registry.Load(
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\n\"A=dword:1\n"
        "\"B\"=dword:123456789\n\"C\"=hex:1,zz\n\"D\"=hex(:00\n\"E\"=\"unterminated\n\"F\"=dword:\n"
        "\"G\"=hex:,\n\"H\"\n=\n\"I\"=dword:00000002\n");
    // Failed shows that the key itself was created and only its values were dropped. B, for
    // example, has nine hex digits where a dword holds eight, and H has no equals sign.
    for (const wchar_t* name : {L"A", L"B", L"C", L"D", L"E", L"F", L"G", L"H"})
        EXPECT_EQ(Read(kro_test::kRootKey, name), RegistryRead::Failed) << kro_test::Narrow(name);
    // A bad line costs only itself: the unterminated string of E does not swallow the lines after
    // it.
    ASSERT_EQ(Read(kro_test::kRootKey, L"I"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 2);
}

TEST_F(RegFileTest, Utf16FileWithByteOrderMark) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Ondrevale]\r\n"
        "\"EnableChunkAllocate\"=dword:00000007\r\n";
    std::string utf16 = "\xff\xfe";
    // Widening by a zero high byte is valid UTF-16LE only because the text is pure ASCII. The
    // zeros are kept because the std::string itself is passed to Load, not a C string.
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    registry.Load(utf16);
    ASSERT_EQ(Read(kro_test::kRootKey, L"EnableChunkAllocate"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 7);
}

TEST_F(RegFileTest, ChangedFileIsReadAgain) {
    registry.SetDword(kro_test::kRootKey, L"V", 1);
    ASSERT_EQ(Read(kro_test::kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 1);
    // The key has already been read once, so the next read must notice the change and not answer
    // from the earlier content.
    registry.SetDword(kro_test::kRootKey, L"V", 2);
    ASSERT_EQ(Read(kro_test::kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 2);
}

}  // namespace

namespace {

TEST_F(RegFileTest, ABatchSeesOneStateOfTheFile) {
    registry.SetDword(kro_test::kRootKey, L"V", 1);
    {
        kro::os::RegistryBatch batch;
        ASSERT_EQ(Read(kro_test::kRootKey, L"V"), RegistryRead::Ok);
        // The file changes while the batch is alive, so the next read must still give 1, the same
        // state as the read before it.
        registry.SetDword(kro_test::kRootKey, L"V", 2);
        ASSERT_EQ(Read(kro_test::kRootKey, L"V"), RegistryRead::Ok);
        EXPECT_EQ(buffer[0], 1);
    }
    // The batch ended with its scope, so this read sees the 2 written during it.
    ASSERT_EQ(Read(kro_test::kRootKey, L"V"), RegistryRead::Ok);
    EXPECT_EQ(buffer[0], 2);
}

}  // namespace
