// The allocator: its factory, the chunk-allocation switch and slot 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "KroBufferAllocator.h"
#include "allocator/library_settings.h"
#include "diagnostics/log_state.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "platform/atomics.h"
#include "platform/fault.h"
#include "trace_sink.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class AllocatorTest : public kro_test::LibraryTest {
protected:
    // The switch is one library-wide setting, not a member of an allocator, so it can be read with
    // no allocator alive.
    bool SwitchOn() { return kro::AtomicLoad(&kro::g_Settings.m_bEnableChunkAllocate); }
    // Creating an allocator is what makes the library read the registry; what was read outlasts
    // the deletion.
    void CreateAndDelete() { DeleteKroBufferAllocator(CreateKroBufferAllocator()); }
};

// The steps depend on their order: each starts from the registry and the switch that the one
// before left. A read that finds no usable value keeps the switch, so deleting the value or the
// key after "dword 1" still expects true, while "no key" expects the initial false.
TEST_F(AllocatorTest, ChunkSwitchFollowsTheLastSuccessfulRead) {
    const std::wstring root = kro_test::kRootKey;
    struct Step {
        const char* what;
        // A plain function pointer takes lambdas without captures only, so the registry and the
        // key come in as arguments.
        void (*apply)(kro_test::Registry&, const std::wstring&);
        bool expected;
    };
    const Step steps[] = {
        {"no key", [](kro_test::Registry&, const std::wstring&) {}, false},
        {"dword 1",
         [](kro_test::Registry& r, const std::wstring& k) { r.SetDword(k, L"EnableChunkAllocate", 1); },
         true},
        {"value deleted",
         [](kro_test::Registry& r, const std::wstring& k) { r.DeleteValue(k, L"EnableChunkAllocate"); },
         true},
        {"key deleted", [](kro_test::Registry& r, const std::wstring& k) { r.DeleteKey(k); }, true},
        {"dword 0",
         [](kro_test::Registry& r, const std::wstring& k) { r.SetDword(k, L"EnableChunkAllocate", 0); },
         false},
        {"qword 1",
         [](kro_test::Registry& r, const std::wstring& k) {
             // Type 11 is REG_QWORD. The switch is off before this step, so false shows that the
             // leading 1 was not taken; "qword 0 while on" is the counterpart from the other side.
             r.SetBinary(k, L"EnableChunkAllocate", 11, {1, 0, 0, 0, 0, 0, 0, 0});
         },
         false},
        {"string \"0\"",
         [](kro_test::Registry& r, const std::wstring& k) { r.SetString(k, L"EnableChunkAllocate", L"0"); },
         true},
        // Refused as too long, so the switch stays on whatever the bytes say.
        {"qword 0 while on",
         [](kro_test::Registry& r, const std::wstring& k) {
             r.SetBinary(k, L"EnableChunkAllocate", 11, {0, 0, 0, 0, 0, 0, 0, 0});
         },
         true},
        {"empty string",
         [](kro_test::Registry& r, const std::wstring& k) { r.SetString(k, L"EnableChunkAllocate", L""); },
         false},
    };
    // The kind a host gets, through every allocator made so far, in process
    // memory and in file mappings alike: the last read decides for all.
    std::vector<IBufferAllocator*> allocators;
    // Each step adds one allocator and tries all of them again, so the ninth step makes 18 buffers
    // through nine allocators. Older allocators must follow the newest read too, which is why they
    // are deleted after the loop and not within it.
    for (const Step& step : steps) {
        step.apply(registry, root);
        // This short-lived allocator triggers the read for the step. The one created below reads
        // the same registry state, so it does not alter the outcome.
        CreateAndDelete();
        EXPECT_EQ(SwitchOn(), step.expected) << step.what;
        allocators.push_back(CreateKroBufferAllocator());
        ASSERT_NE(allocators.back(), nullptr);
        for (size_t i = 0; i < allocators.size(); ++i) {
            for (bool fileMapped : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << step.what << ", allocator " << i << (fileMapped ? ", file-mapped" : ""));
                IImageBuffer* buffer = nullptr;
                const KroStatus status =
                    fileMapped ? allocators[i]->CreateFileMappingImageBuffer(&buffer, 8, 4, 3, Chunked)
                               : allocators[i]->CreateImageBuffer(&buffer, 8, 4, 3, Chunked);
                ASSERT_EQ(status, KRO_S_OK);
                // The storage kind is not part of the interface, hence the cast to the concrete
                // class.
                EXPECT_EQ(static_cast<kro::ImageBuffer*>(buffer)->m_nStorageKind,
                          step.expected ? Chunked : Contiguous);
                // Release returns the references left; 0 means the library kept none.
                EXPECT_EQ(buffer->Release(), 0);
            }
        }
    }
    for (IBufferAllocator* allocator : allocators) DeleteKroBufferAllocator(allocator);
}

// Nothing is written to the registry here, so the switch stays off. The kind asked for is then
// neither obeyed nor refused, not even -1: each call succeeds with a single block.
TEST_F(AllocatorTest, SwitchOffGivesContiguousWhateverTheKind) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    ASSERT_NE(allocator, nullptr);
    for (int32_t kind : {0, 1, 2, 3, -1}) {
        IImageBuffer* buffer = nullptr;
        ASSERT_EQ(allocator->CreateImageBuffer(&buffer, 8, 4, 3, kind), KRO_S_OK) << kind;
        auto* image = static_cast<kro::ImageBuffer*>(buffer);
        EXPECT_EQ(image->m_nStorageKind, Contiguous);
        EXPECT_EQ(image->GetBlockCount(), 1);
        EXPECT_EQ(buffer->Release(), 0);
    }
    DeleteKroBufferAllocator(allocator);
}

TEST_F(AllocatorTest, AllocatorCreationWritesItsTag) {
    // This has to precede the creation below, which is when the message switch and the tag are
    // read.
    registry.SetDword(kro_test::KindKey(L"CBufferAllocator"), L"DumpMsg", 1);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    kro_test::LogCapture log;
    IImageBuffer* buffer = nullptr;
    // No image-buffer keys exist, so the allocator's tag and switch stay in force.
    ASSERT_EQ(allocator->CreateImageBuffer(&buffer, 2, 2, 4, 0), KRO_S_OK);
    // Without this check an empty log would pass the loop below unnoticed.
    ASSERT_FALSE(log.Lines().empty());
    // rfind from position 0 can match at the very start only, so 0 means the line begins with the
    // tag.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.rfind("[CBufferAllocator]", 0), 0u) << line;
    buffer->Release();
    DeleteKroBufferAllocator(allocator);
}

// Both registry values are set to 1 so that a read would show: the switch and the message flag
// staying false, and the tag staying empty, prove that a failed creation stops before the
// registry.
TEST_F(AllocatorTest, FailedAllocatorCreationReadsNothing) {
    registry.SetDword(kro_test::kRootKey, L"EnableChunkAllocate", 1);
    registry.SetDword(kro_test::KindKey(L"CBufferAllocator"), L"DumpMsg", 1);
    // The first heap allocation from here on fails, which is the allocator object itself.
    kro::fault::FailNth(kro::fault::Op::Heap, 1);
    EXPECT_EQ(CreateKroBufferAllocator(), nullptr);
    EXPECT_FALSE(SwitchOn());
    EXPECT_FALSE(kro::AtomicLoad(&kro::g_LogState.m_bDumpMsg));
    EXPECT_STREQ(kro::g_LogState.m_szTagA, "");
    DeleteKroBufferAllocator(nullptr);  // does nothing
}

struct BadSize {
    int32_t width, height, bpp;
};

TEST_F(AllocatorTest, BadSizesFailCleanly) {
    registry.EnableMessages();
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    // Zeros, negatives and products too large for their type: 65536 cubed is 2^48, beyond 32 bits,
    // and INT32_MIN cubed is -2^93, beyond 64. In {-1, -1, -1} width times height is a
    // harmless-looking 1.
    const BadSize sizes[] = {
        {0, 10, 4},       {10, 0, 4},
        {10, 10, 0},      {-1, 1000, 4},
        {1000, -1000, 4}, {INT32_MIN, INT32_MIN, INT32_MIN},
        {-1, -1, -1},     {65536, 65536, 65536},
    };
    // Taken once the allocator exists, so that it counts on both sides of the comparison at the
    // end.
    const auto before = kro_test::LiveObjects::Now();
    for (const BadSize& s : sizes) {
        kro_test::LogCapture log;
        // A non-null start value, never dereferenced, so that null afterwards proves the call
        // cleared the pointer.
        IImageBuffer* buffer = reinterpret_cast<IImageBuffer*>(0x1);
        EXPECT_EQ(allocator->CreateImageBuffer(&buffer, s.width, s.height, s.bpp, Contiguous),
                  BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(buffer, nullptr);
        const auto lines = log.Lines();
        // An assertion that ends the test, because the lines are indexed below.
        ASSERT_EQ(lines.size(), 3u);  // ctor, failure, dtor: no release message
        EXPECT_THAT(lines[0], HasSubstr("[  ctor  ] m_lRefCount=001"));
        char expected[96];
        // The longest case, INT32_MIN three times, needs 58 characters and the terminator.
        std::snprintf(expected, sizeof(expected), "[Allocate][Fail] %d x %d x %d, ", s.width, s.height,
                      s.bpp);
        EXPECT_THAT(lines[1], HasSubstr(expected));
        EXPECT_THAT(lines[1], ::testing::EndsWith(", (0)"));
        EXPECT_THAT(lines[2], HasSubstr("[  dtor  ] m_lRefCount=-01"));
    }
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    DeleteKroBufferAllocator(allocator);
}

TEST_F(AllocatorTest, InjectedFailuresLeaveNothingBehind) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    const auto before = kro_test::LiveObjects::Now();
    // The object, the pages and the row table, each in turn.
    const kro::fault::Op ops[] = {kro::fault::Op::Heap, kro::fault::Op::Pages};
    for (kro::fault::Op op : ops) {
        // Counting up to 4 may go past the allocations one creation makes. The fault then does not
        // fire, the creation succeeds and the buffer is released, so both outcomes are accepted.
        for (int n = 1; n <= 4; ++n) {
            // Clears a fault that did not fire and the call counts, so that n counts from this
            // creation.
            kro::fault::Reset();
            kro::fault::FailNth(op, n);
            IImageBuffer* buffer = nullptr;
            const KroStatus status = allocator->CreateImageBuffer(&buffer, 64, 64, 4, Contiguous);
            if (status == KRO_S_OK) {
                ASSERT_NE(buffer, nullptr);
                buffer->Release();
                continue;
            }
            EXPECT_EQ(status, BUFFER_E_CREATE_FAILED);
            EXPECT_EQ(buffer, nullptr);
        }
    }
    kro::fault::Reset();
    // Compared once after all rounds: a leak in any of them shows here, but not which one caused
    // it.
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    DeleteKroBufferAllocator(allocator);
}

TEST_F(AllocatorTest, TraceSinkInstallAndRemove) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    // The sink lives on the stack while the library holds its address, so it has to be uninstalled
    // before the test returns.
    kro_test::TraceSink sink;
    allocator->SetTraceSink(&sink);
    EXPECT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bTraceSinkSet));
    EXPECT_EQ(kro::AtomicLoad(&kro::g_LogState.m_pTraceSink), &sink);
    DeleteKroBufferAllocator(allocator);  // the sink stays installed
    EXPECT_TRUE(kro::AtomicLoad(&kro::g_LogState.m_bTraceSinkSet));
    allocator = CreateKroBufferAllocator();
    // A different allocator removes the sink, which shows that it belongs to the library and not
    // to the allocator that installed it.
    allocator->SetTraceSink(nullptr);
    EXPECT_FALSE(kro::AtomicLoad(&kro::g_LogState.m_bTraceSinkSet));
    DeleteKroBufferAllocator(allocator);
}

TEST_F(AllocatorTest, BuffersOutliveTheirAllocator) {
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    IImageBuffer* buffer = nullptr;
    ASSERT_EQ(allocator->CreateImageBuffer(&buffer, 4, 4, 4, Contiguous), KRO_S_OK);
    DeleteKroBufferAllocator(allocator);
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(buffer->Lock(&storage, &w, &h));
    // The last of the 4 x 4 x 4 = 64 bytes, written after the allocator is gone: the whole storage
    // must still be there.
    static_cast<uint8_t*>(storage)[63] = 9;
    buffer->Unlock();
    EXPECT_EQ(buffer->Release(), 0);
}

// A null ppBuffer is answered with E_POINTER before anything is made: no
// object allocated, no message, no storage.
TEST_F(AllocatorTest, NullOutPointerCreatesNothing) {
    // Messages and the chunk switch are turned on before the allocator reads them. An empty log
    // then means that nothing was reported, and the Chunked call is made with chunks enabled.
    registry.EnableMessages();
    registry.SetDword(kro_test::kRootKey, L"EnableChunkAllocate", 1);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    ASSERT_NE(allocator, nullptr);
    struct Slot {
        const char* name;
        KroStatus (*call)(IBufferAllocator*);
    };
    const Slot slots[] = {
        {"CreateImageBuffer",
         [](IBufferAllocator* a) { return a->CreateImageBuffer(nullptr, 8, 8, 4, Contiguous); }},
        {"CreateImageBuffer Chunked",
         [](IBufferAllocator* a) { return a->CreateImageBuffer(nullptr, 8, 8, 4, Chunked); }},
        {"CreateFileMappingImageBuffer",
         [](IBufferAllocator* a) { return a->CreateFileMappingImageBuffer(nullptr, 8, 8, 4, Contiguous); }},
        {"CreateEncodeBuffer", [](IBufferAllocator* a) { return a->CreateEncodeBuffer(nullptr, 64); }},
        {"CopyImageData",
         [](IBufferAllocator* a) {
             // A real source with its true length, so that the null first argument is what gets
             // refused.
             uint8_t bytes[4] = {};
             return a->CopyImageData(nullptr, bytes, 0, sizeof(bytes), false);
         }},
        {"CreateGifBuffer", [](IBufferAllocator* a) { return a->CreateGifBuffer(nullptr); }},
    };
    const auto before = kro_test::LiveObjects::Now();
    for (const Slot& slot : slots) {
        // Sets the call counts back to zero; otherwise the allocator's own creation would show up
        // in the Heap count.
        kro::fault::Reset();
        // A fresh capture for each call, so that a message is blamed on the call that wrote it.
        kro_test::LogCapture log;
        EXPECT_EQ(slot.call(allocator), E_POINTER) << slot.name;
        EXPECT_EQ(kro::fault::Calls(kro::fault::Op::Heap), 0) << slot.name;
        EXPECT_THAT(log.Lines(), ::testing::IsEmpty()) << slot.name;
        EXPECT_EQ(kro_test::LiveObjects::Now(), before) << slot.name;
    }
    DeleteKroBufferAllocator(allocator);
}

}  // namespace
