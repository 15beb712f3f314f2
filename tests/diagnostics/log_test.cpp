// The message log: switch and tags from the registry, the 1023-character
// cuts, trace lines and their prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "diagnostics/log.h"
#include "diagnostics/log_state.h"
#include "diagnostics/tags.h"
#include "diagnostics/trace_sink.h"
#include "library_state.h"
#include "platform/atomics.h"
#include "trace_sink.h"

using kro_test::KindKey;
using ::testing::ElementsAre;

namespace {

// Checks the log functions by comparing what arrives in a LogCapture or in the trace sink. A test
// first writes a registry key, then calls RegisterLogTag, which loads the switch and the tags into
// the global g_LogState, and then logs. The order matters, because a changed registry value takes
// effect only with the next registration. Messages depend on the switch and carry the tag of the
// latest accepted registration, while trace lines go to the sink regardless of the switch and
// carry a prefix of their own.
class LogTest : public kro_test::LibraryTest {
protected:
    void InstallSink() { kro::InstallTraceSink(&sink); }
    kro_test::TraceSink sink;
};

TEST_F(LogTest, AllocatorTagAndSwitchComeFromItsKey) {
    registry.SetDword(KindKey(L"CBufferAllocator"), L"DumpMsg", 1);
    kro::RegisterLogTag("CBufferAllocator", L"CBufferAllocator");
    kro_test::LogCapture log;
    kro::LogMessageA("m_lRefCount=%03d", 5);
    // The format has no line feed; the log adds it after the message.
    EXPECT_EQ(log.Text(), "[CBufferAllocator]m_lRefCount=005\n");
}

TEST_F(LogTest, WideMessagesCarryTheWideTag) {
    registry.SetDword(KindKey(L"CZEMImageBuffer"), L"DumpMsg", 1);
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    kro_test::LogCapture log;
    // In wide formats %s takes a wide string and %S a narrow one, as in Microsoft's runtime. The
    // log has to keep to this on systems whose own wprintf reads %s as narrow.
    kro::LogMessageW(L"[SwapOut][%x] %ls %s %S", 0xABCu, L"wide", L"also wide", "narrow");
    kro::LogMessageA("%s", "second");
    EXPECT_THAT(log.Lines(), ElementsAre("[CZEMImageBuffer][SwapOut][abc] wide also wide narrow",
                                         "[CZEMImageBuffer]second"));
}

TEST_F(LogTest, KeyWithoutValueTurnsMessagesOffAndMissingKeyChangesNothing) {
    registry.SetDword(KindKey(L"KroBlockBuffer"), L"DumpMsg", 1);
    // This key exists but has no DumpMsg, which must act differently from a key that is missing
    // altogether.
    registry.CreateKey(KindKey(L"CZEMImageBuffer"));
    kro::RegisterLogTag("KroBlockBuffer", L"KroBlockBuffer");
    EXPECT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    kro::RegisterLogTag("CBufferAllocator", L"CBufferAllocator");  // no key: nothing changes
    EXPECT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    EXPECT_STREQ(kro::g_LogState.m_szTagA, "[KroBlockBuffer]");
    // The missing value clears the switch, yet both tags are still replaced.
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    EXPECT_FALSE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    EXPECT_STREQ(kro::g_LogState.m_szTagA, "[CZEMImageBuffer]");
    EXPECT_STREQ(kro::g_LogState.m_szTagW, L"[CZEMImageBuffer]");
    kro_test::LogCapture log;
    kro::LogMessageA("invisible");
    kro::LogMessageW(L"invisible");
    EXPECT_EQ(log.Text(), "");
}

TEST_F(LogTest, OversizedDumpMsgCountsAsOff) {
    registry.SetDword(KindKey(L"Big"), L"DumpMsg", 1);
    kro::RegisterLogTag("Big", L"Big");
    // Seeing the switch on first proves that the second registration turns it off.
    ASSERT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    // Eight bytes are stored where a DWORD has four, so the value counts as off although its first
    // byte is 1.
    registry.SetBinary(KindKey(L"Big"), L"DumpMsg", 11, {1, 0, 0, 0, 0, 0, 0, 0});
    kro::RegisterLogTag("Big", L"Big");
    EXPECT_FALSE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
}

TEST_F(LogTest, TagLengthLimit) {
    // With its two brackets a name of 27 makes a tag of 29 characters, the longest accepted; 28 is
    // the first length refused.
    const std::string name27(27, 'a');
    const std::string name28(28, 'b');
    const std::wstring wide27(27, L'a');
    const std::wstring wide28(28, L'b');
    registry.SetDword(KindKey(wide27.c_str()), L"DumpMsg", 1);
    registry.CreateKey(KindKey(wide28.c_str()));
    kro::RegisterLogTag(name27.c_str(), wide27.c_str());
    EXPECT_EQ(std::string(kro::g_LogState.m_szTagA), "[" + name27 + "]");
    EXPECT_EQ(std::wcslen(kro::g_LogState.m_szTagW), 29u);
    // 28 characters: the switch is still read (this key has no value), the tags stay.
    kro::RegisterLogTag(name28.c_str(), wide28.c_str());
    EXPECT_FALSE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    EXPECT_EQ(std::string(kro::g_LogState.m_szTagA), "[" + name27 + "]");
    // A null narrow name reads the switch and keeps the tags.
    kro::RegisterLogTag(nullptr, wide27.c_str());
    // The switch was off before this call, so finding it on shows that the key was read despite
    // the null name.
    EXPECT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    EXPECT_EQ(std::string(kro::g_LogState.m_szTagA), "[" + name27 + "]");
}

TEST_F(LogTest, MessagesAreCutAt1023Characters) {
    registry.EnableMessages();
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    const std::string longText(2000, 'x');
    const std::wstring longWide(2000, L'y');
    kro_test::LogCapture log;
    kro::LogMessageA("%s", longText.c_str());
    kro::LogMessageW(L"%ls", longWide.c_str());
    // The limit applies to the message alone. The 17 characters of the tag come on top, which
    // makes lines of 1040.
    EXPECT_THAT(log.Lines(), ElementsAre("[CZEMImageBuffer]" + std::string(1023, 'x'),
                                         "[CZEMImageBuffer]" + std::string(1023, 'y')));
}

TEST_F(LogTest, SwitchOffFormatsNothing) {
    // No key is registered here, so the test relies on the switch being off from the start.
    kro_test::LogCapture log;
    // With the switch off an invalid argument list is never read.
    kro::LogMessageA("%s %s %s", nullptr, nullptr, nullptr);
    kro::LogMessageW(L"%s %s", nullptr, nullptr);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(LogTest, TraceLinesGoToTheSinkWhateverTheSwitch) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        // The reset also removes the sink installed in the first round, without which the call
        // before InstallSink would reach it in the second.
        kro_test::ResetLibraryState();
        sink.Clear();
        registry.SetDword(KindKey(L"CBufferAllocator"), L"DumpMsg", on ? 1 : 0);
        kro::RegisterLogTag("CBufferAllocator", L"CBufferAllocator");
        ASSERT_EQ(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg), on);
        kro_test::LogCapture log;
        kro::LogTraceW(L"nowhere %d", 1);  // no sink: nothing, no crash
        InstallSink();
        kro::LogTraceW(L"[%ls][%d] value %d", L"fn", 12, 7);
        const auto lines = sink.Lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string line = kro_test::Narrow(lines[0]);
        // The time and the two bracketed ids, decimal and then lowercase hexadecimal, come from
        // the log; [fn][12] comes from the caller's format. A matching line is "12:34:56
        // [4711][1a2b] [fn][12] value 7".
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d\d:\d\d:\d\d \[\d+\]\[[0-9a-f]{4,}\] \[fn\]\[12\] value 7)")))
            << line;
        EXPECT_EQ(log.Text(), "");  // no debugger line, no line feed
    }
}

TEST_F(LogTest, TraceLineIsCutTo1023Characters) {
    InstallSink();
    const std::wstring longWide(3000, L'z');
    kro::LogTraceW(L"%s", longWide.c_str());
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Unlike a message's tag, the prefix counts towards the limit here, so fewer than 1023 of the
    // z's remain.
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[0].back(), L'z');
}

TEST_F(LogTest, ConcurrentMessagesSeeWholeTags) {
    // Both keys turn messages on, so the switch should stay on while the writer alternates between
    // them, and all 300 messages must arrive.
    registry.SetDword(KindKey(L"KroBlockBuffer"), L"DumpMsg", 1);
    registry.SetDword(KindKey(L"CZEMImageBuffer"), L"DumpMsg", 1);
    // Registering before the thread starts gives even the first message a tag and an open switch.
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    kro_test::LogCapture log;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            kro::RegisterLogTag("KroBlockBuffer", L"KroBlockBuffer");
            kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
        }
    });
    for (int i = 0; i < 300; ++i) kro::LogMessageA("m");
    stop.store(true);
    // The join has to precede the ASSERT below, which can leave the function early; destroying a
    // thread that is still joinable would terminate the program.
    writer.join();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 300u);
    // A tag read halfway through a change would match neither text.
    for (const auto& line : lines)
        EXPECT_TRUE(line == "[KroBlockBuffer]m" || line == "[CZEMImageBuffer]m") << line;
}

}  // namespace
