// The message log: switch and tags from the registry, the 1023-character
// cuts, trace lines and their prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "diagnostics/log.h"
#include "diagnostics/log_state.h"
#include "diagnostics/tags.h"
#include "diagnostics/trace_sink.h"
#include "finish_within.h"
#include "library_state.h"
#include "platform/atomics.h"
#include "platform/os.h"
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

// A trace line's prefix, taken apart.
struct Prefix {
    bool parsed = false;
    int hour = -1, minute = -1, second = -1;
    unsigned long process = 0, thread = 0;
    std::string threadDigits, message;
};

Prefix Parse(const std::wstring& line) {
    static const std::regex form(R"((\d\d):(\d\d):(\d\d) \[(\d+)\]\[([0-9a-f]+)\] (.*))");
    Prefix p;
    std::smatch m;
    const std::string text = kro_test::Narrow(line);
    if (!std::regex_match(text, m, form)) return p;
    p.parsed = true;
    p.hour = std::stoi(m[1]);
    p.minute = std::stoi(m[2]);
    p.second = std::stoi(m[3]);
    p.process = std::stoul(m[4]);
    p.threadDigits = m[5];
    p.thread = std::stoul(p.threadDigits, nullptr, 16);
    p.message = m[6];
    return p;
}

int SecondOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// Hours, minutes and seconds of local time in that order, then the process
// id and the writing thread's id. On the main thread the two ids are the
// same number, so the line is written on a second thread as well; and the
// time is read where minute and second differ, or their order could not show.
TEST_F(LogTest, TracePrefixNamesTheTimeTheProcessAndTheWritingThread) {
    InstallSink();
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "a second thread" : "the main thread");
        sink.Clear();
        while ((SecondOfDay() / 60) % 60 == SecondOfDay() % 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int before = 0, after = 0;
        uint32_t thread = 0;
        auto write = [&] {
            before = SecondOfDay();
            kro::LogTraceW(L"line %d", 1);
            after = SecondOfDay();
            thread = kro::os::ThreadId();
        };
        if (second)
            kro_test::BoundedThread(write).Join("a trace line on a second thread");
        else
            write();
        const auto lines = sink.Lines();
        ASSERT_EQ(lines.size(), 1u);
        const Prefix p = Parse(lines[0]);
        ASSERT_TRUE(p.parsed) << kro_test::Narrow(lines[0]);
        const int at = p.hour * 3600 + p.minute * 60 + p.second;
        if (before <= after) {  // not across midnight
            EXPECT_GE(at, before) << kro_test::Narrow(lines[0]);
            EXPECT_LE(at, after) << kro_test::Narrow(lines[0]);
        }
        EXPECT_EQ(p.process, kro::os::ProcessId());
        EXPECT_EQ(p.thread, thread);
        EXPECT_GE(p.threadDigits.size(), 4u);
        EXPECT_EQ(p.message, "line 1");
#if defined(__linux__)
        EXPECT_EQ(p.process, static_cast<unsigned long>(getpid()));
        if (second) {
            EXPECT_NE(p.process, p.thread) << "the second thread's own id";
        }
#endif
    }
}

#if defined(__linux__)
// Process and thread ids below 0x1000, as the first process of a new PID
// namespace has them: the thread id is padded to four digits.
TEST_F(LogTest, SmallThreadIdsArePaddedToFourDigits) {
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        alarm(10);
        if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(77);
        const pid_t first = fork();
        if (first < 0) _exit(78);
        if (first == 0) {
            kro_test::TraceSink own;
            kro::InstallTraceSink(&own);
            kro::LogTraceW(L"small");
            kro::InstallTraceSink(nullptr);
            const auto lines = own.Lines();
            if (lines.size() != 1) _exit(1);
            const Prefix p = Parse(lines[0]);
            if (!p.parsed) _exit(2);
            if (p.process != 1 || p.thread != 1) _exit(3);
            _exit(p.threadDigits == "0001" && kro_test::Narrow(lines[0]).find(" [1][0001] small") == 8 ? 0
                                                                                                       : 4);
        }
        int status = 0;
        if (waitpid(first, &status, 0) != first) _exit(79);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 80);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one line, 2: no prefix, 3: not the ids 1 and 1, 4: not "
                                         "\"[1][0001] \" after the time";
}
#endif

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
    registry.SetDword(KindKey(L"KroBlockBuffer"), L"DumpMsg", 1);
    registry.SetDword(KindKey(L"CZEMImageBuffer"), L"DumpMsg", 1);
    kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
    kro_test::LogCapture log;
    std::atomic<bool> stop{false};
    kro_test::BoundedThread writer([&] {
        while (!stop.load()) {
            kro::RegisterLogTag("KroBlockBuffer", L"KroBlockBuffer");
            kro::RegisterLogTag("CZEMImageBuffer", L"CZEMImageBuffer");
        }
    });
    for (int i = 0; i < 300; ++i) kro::LogMessageA("m");
    stop.store(true);
    writer.Join("the writer thread");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 300u);
    for (const auto& line : lines)
        EXPECT_TRUE(line == "[KroBlockBuffer]m" || line == "[CZEMImageBuffer]m") << line;
}

}  // namespace
