// What every kind of object the allocator hands out does alike: only the
// last of two simultaneous releases touches it, its last release waits for
// a thread that holds it locked, and Lock writes only the out-parameters the
// host passed. One table of kinds per behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../animation/mapped_frames.h"
#include "KroBufferAllocator.h"
#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "platform/fault.h"
#include "release_race.h"

namespace {

// Messages stay off: the log's own lock would order the threads of the
// races and hide a touch after the decrement from the thread sanitizer.
class ObjectKindsTest : public kro_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        allocator = CreateKroBufferAllocator();
        ASSERT_NE(allocator, nullptr);
        before = kro_test::LiveObjects::Now();
    }
    void TearDown() override {
        EXPECT_EQ(kro_test::LiveObjects::Now(), before);
        DeleteKroBufferAllocator(allocator);
        LibraryTest::TearDown();
    }
    IBufferAllocator* allocator = nullptr;
    kro_test::LiveObjects before{};
};

IImageBuffer* InProcessMemory(IBufferAllocator* a, int32_t w, int32_t h) {
    IImageBuffer* buffer = nullptr;
    return a->CreateImageBuffer(&buffer, w, h, 4, Contiguous) == KRO_S_OK ? buffer : nullptr;
}

IImageBuffer* FileMapped(IBufferAllocator* a, int32_t w, int32_t h) {
    IImageBuffer* buffer = nullptr;
    return a->CreateFileMappingImageBuffer(&buffer, w, h, 4, Contiguous) == KRO_S_OK ? buffer : nullptr;
}

IEncodeBuffer* Encode(IBufferAllocator* a, uint32_t size) {
    IEncodeBuffer* buffer = nullptr;
    return a->CreateEncodeBuffer(&buffer, size) == KRO_S_OK ? buffer : nullptr;
}

// One object of a kind, through the operations the cases use. Lock takes
// three out-parameters; an encode buffer's two are the first two.
struct Object {
    bool made = false;
    std::function<bool(void**, int32_t*, int32_t*)> lock;
    std::function<void()> unlock;
    std::function<int32_t()> addRef, release;
    void* bytes = nullptr;  // what a successful Lock hands out, where known
    size_t size = 0;        // how many bytes of it the host may write
    int32_t Release() { return release(); }
};

template <class Buffer>
Object Bind(Buffer* buffer) {
    Object o;
    o.made = buffer != nullptr;
    o.unlock = [buffer] { buffer->Unlock(); };
    o.addRef = [buffer] { return buffer->AddRef(); };
    o.release = [buffer] { return buffer->Release(); };
    return o;
}

Object OfImage(IImageBuffer* image) {
    Object o = Bind(image);
    if (image == nullptr) return o;
    auto* buffer = static_cast<kro::ImageBuffer*>(image);
    o.lock = [image](void** ppStorage, int32_t* pw, int32_t* ph) { return image->Lock(ppStorage, pw, ph); };
    o.bytes = buffer->m_pData;
    o.size = static_cast<size_t>(buffer->m_nWidth) * buffer->m_nHeight * buffer->m_nBpp;
    return o;
}

Object OfEncode(IEncodeBuffer* buffer) {
    Object o = Bind(buffer);
    if (buffer == nullptr) return o;
    o.lock = [buffer](void** ppData, int32_t* pnSize, int32_t*) { return buffer->Lock(ppData, pnSize); };
    o.bytes = buffer->GetData();
    o.size = static_cast<size_t>(buffer->GetSize());
    return o;
}

// A frame buffer of two empty entries, as the race needs no more.
Object OfFrameBuffer(IBufferAllocator* a) {
    IImageBuffer* buffer = nullptr;
    if (a->CreateGifBuffer(&buffer) != KRO_S_OK) return Bind(buffer);
    static_cast<kro::FrameBuffer*>(buffer)->InitBufferList(2, 2);
    return Bind(buffer);
}

struct Kind {
    const char* name;
    Object (*make)(IBufferAllocator*);
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// The kinds whose Lock hands out bytes of their own, and all kinds.
const Kind kImageInProcessMemory{"ImageInProcessMemory",
                                 [](IBufferAllocator* a) { return OfImage(InProcessMemory(a, 64, 16)); }};
const Kind kImageFileMapped{"ImageFileMapped",
                            [](IBufferAllocator* a) { return OfImage(FileMapped(a, 64, 16)); }};
const Kind kEncodeBuffer{"EncodeBuffer", [](IBufferAllocator* a) { return OfEncode(Encode(a, 4096)); }};
const Kind kFrameBuffer{"FrameBuffer", OfFrameBuffer};

class KindTest : public ObjectKindsTest, public ::testing::WithParamInterface<Kind> {};

// Two owners give up their references at the same moment, round after round.
TEST_P(KindTest, OnlyTheLastOfTwoReleasesTouchesTheObject) {
    std::vector<Object> objects;
    objects.reserve(2000);
    int created = 0;
    const auto results = kro_test::RaceTwoReleases(2000, [&]() -> Object* {
        objects.push_back(GetParam().make(allocator));
        if (!objects.back().made) return nullptr;
        ++created;
        objects.back().addRef();
        return &objects.back();
    });
    EXPECT_EQ(created, 2000);
    EXPECT_EQ(kro_test::UnsoundRounds(results), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest,
                         ::testing::Values(kImageInProcessMemory, kImageFileMapped, kEncodeBuffer,
                                           kFrameBuffer),
                         [](const auto& info) { return std::string(info.param.name); });

class LockHolderTest : public ObjectKindsTest, public ::testing::WithParamInterface<Kind> {};

// Another thread holds the object locked while this one gives up the last
// reference: the destruction waits for the Unlock. The holder pauses, then
// writes the bytes its Lock handed out (AddressSanitizer sees the write if
// they were freed, a file mapping's view unmapped) and unlocks, unless the
// Release already came back: then the object is gone and is not touched.
TEST_P(LockHolderTest, LastReleaseWaitsForTheUnlock) {
    Object object = GetParam().make(allocator);
    ASSERT_TRUE(object.made);
    std::atomic<bool> locked{false};
    std::atomic<bool> released{false};
    bool releasedWhileLocked = false;
    kro_test::BoundedThread holder([&] {
        void* bytes = nullptr;
        int32_t w = 0, h = 0;
        object.lock(&bytes, &w, &h);
        locked.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        releasedWhileLocked = released.load();
        if (releasedWhileLocked) return;
        std::memset(bytes, 0x5A, object.size);
        object.unlock();
    });
    kro_test::WaitForFlag(locked, "the holder locking");
    // Released on a thread of its own too, since the release waits.
    int32_t count = -1;
    kro_test::BoundedThread([&] { count = object.release(); }).Join("the last Release");
    EXPECT_EQ(count, 0);
    released.store(true);
    holder.Join("the holder thread");
    EXPECT_FALSE(releasedWhileLocked) << "destroyed while another thread held it locked";
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockHolderTest,
                         ::testing::Values(kImageInProcessMemory, kImageFileMapped, kEncodeBuffer),
                         [](const auto& info) { return std::string(info.param.name); });

// Lock writes only the out-parameters the host passed, for every kind and
// every path of Lock that writes them: for a frame buffer an entry handed
// out, an empty entry and a failed swap-in.
struct LockCase {
    const char* name;
    int outs;  // out-parameters Lock takes
    Object (*make)(IBufferAllocator*);
    bool locked;
    bool handsOut;  // the object's bytes and its size, or null and 0 x 0
    int32_t w, h;   // as far as Lock takes them
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

// A frame buffer of one entry: a 4 x 4 x 4 file-mapped frame of marker 7
// that the buffer releases, or none; the frame's swap-in fails on request.
Object FrameBufferOver(IBufferAllocator* a, bool bEntry, bool bSwapInFails) {
    IImageBuffer* buffer = nullptr;
    if (a->CreateGifBuffer(&buffer) != KRO_S_OK) return Bind(buffer);
    auto* gif = static_cast<kro::FrameBuffer*>(buffer);
    Object o = Bind(buffer);
    o.lock = [gif](void** ppStorage, int32_t* pw, int32_t* ph) { return gif->Lock(ppStorage, pw, ph); };
    if (!gif->InitBufferList(1, 1)) return o;
    gif->SetReleaseBuffer(true);
    if (bEntry) {
        kro::ImageBuffer* frame = kro_test::NewMappedFrame(a, 7, 4, 4);
        if (frame == nullptr || !gif->SetBufferList(0, frame, false, true, false)) return o;
    }
    if (bSwapInFails) kro::fault::FailNth(kro::fault::Op::MapView, 1);
    return o;
}

const LockCase kLockCases[] = {
    {"ImageInProcessMemory", 3, [](IBufferAllocator* a) { return OfImage(InProcessMemory(a, 3, 2)); }, true,
     true, 3, 2},
    {"ImageFileMapped", 3, [](IBufferAllocator* a) { return OfImage(FileMapped(a, 3, 2)); }, true, true, 3,
     2},
    {"EncodeBuffer", 2, [](IBufferAllocator* a) { return OfEncode(Encode(a, 32)); }, true, true, 32, 0},
    {"FrameBufferHandsOut", 3, [](IBufferAllocator* a) { return FrameBufferOver(a, true, false); }, true,
     true, 4, 4},
    {"FrameBufferEmptyEntry", 3, [](IBufferAllocator* a) { return FrameBufferOver(a, false, false); }, true,
     false, 0, 0},
    {"FrameBufferSwapInFails", 3, [](IBufferAllocator* a) { return FrameBufferOver(a, true, true); }, false,
     false, 0, 0},
};

class LockOutParametersTest : public ObjectKindsTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockOutParametersTest, OnlyThosePassedAreWritten) {
    const LockCase& c = GetParam();
    void* const untouched = reinterpret_cast<void*>(0x1);
    for (int mask = 0; mask < (1 << c.outs); ++mask) {
        SCOPED_TRACE("mask " + std::to_string(mask));
        Object object = c.make(allocator);
        ASSERT_TRUE(object.made);
        ASSERT_TRUE(object.lock);
        void* storage = untouched;
        int32_t w = -1, h = -1;
        const bool locked = object.lock((mask & 1) != 0 ? &storage : nullptr, (mask & 2) != 0 ? &w : nullptr,
                                        (mask & 4) != 0 ? &h : nullptr);
        EXPECT_EQ(locked, c.locked);
        if ((mask & 1) == 0)
            EXPECT_EQ(storage, untouched);
        else if (!c.handsOut)
            EXPECT_EQ(storage, nullptr);
        else if (object.bytes != nullptr)
            EXPECT_EQ(storage, object.bytes);
        else  // a frame buffer's entry: the frame's own pixels
            EXPECT_TRUE(kro_test::HoldsFrame(storage, 7, static_cast<size_t>(c.w) * c.h * 4));
        EXPECT_EQ(w, (mask & 2) == 0 ? -1 : c.w);
        EXPECT_EQ(h, (mask & 4) == 0 ? -1 : c.h);
        if (locked) object.unlock();
        kro::fault::Reset();
        EXPECT_EQ(object.release(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockOutParametersTest, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
