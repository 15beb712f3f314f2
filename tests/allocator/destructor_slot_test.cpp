// The destructor slot as a host calls it: one vtable entry (slot 8 of an
// image buffer, slot 0 of an encode buffer) taking the object and a flags
// word, destroying the object, freeing its memory only when bit 0 is set,
// and answering the object's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

#include "KroBufferAllocator.h"
#include "allocator/encode_buffer.h"
#include "animation/frame_buffer.h"
#include "image/image_buffer.h"
#include "library_state.h"
#include "trace_sink.h"

namespace {

#if defined(_MSC_VER)
static_assert(std::has_virtual_destructor<IImageBuffer>::value, "MSVC's delete reaches slot 8");
static_assert(std::has_virtual_destructor<IEncodeBuffer>::value, "MSVC's delete reaches slot 0");
#else
// Under GCC and Clang a virtual destructor would take two entries; the
// entry is explicit and delete through a pointer does not compile.
static_assert(!std::is_destructible<IImageBuffer>::value, "ended with Release");
static_assert(!std::is_destructible<IEncodeBuffer>::value, "ended with Release");
static_assert(!std::is_destructible<CZEMImageBuffer>::value, "ended with Release");
static_assert(!std::is_destructible<CZEMGifBuffer>::value, "ended with Release");
#endif
// Neither the allocator nor the host's sink has a destructor slot.
static_assert(!std::has_virtual_destructor<IBufferAllocator>::value, "no destructor slot");
static_assert(!std::has_virtual_destructor<ITraceSink>::value, "no destructor slot");

using DestructorSlot = void* (*)(void* object, unsigned int flags);

void* CallSlot(void* object, size_t index, unsigned int flags) {
    void** vtable;
    std::memcpy(&vtable, object, sizeof(vtable));
    return reinterpret_cast<DestructorSlot>(vtable[index])(object, flags);
}

struct SlotCase {
    const char* what;
    size_t slot;
    size_t size;
    std::function<void*(void* memory)> construct;    // placement, answers the object
    std::function<int32_t*(void* object)> refCount;  // taken while the object lives
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.what; }

const SlotCase kCases[] = {
    {"ImageBuffer", 8, sizeof(kro::ImageBuffer),
     [](void* m) -> void* { return static_cast<IImageBuffer*>(new (m) kro::ImageBuffer()); },
     [](void* o) { return &static_cast<kro::ImageBuffer*>(static_cast<IImageBuffer*>(o))->m_lRefCount; }},
    {"GifBuffer", 8, sizeof(kro::FrameBuffer),
     [](void* m) -> void* { return static_cast<IImageBuffer*>(new (m) kro::FrameBuffer()); },
     [](void* o) { return &static_cast<kro::FrameBuffer*>(static_cast<IImageBuffer*>(o))->m_lRefCount; }},
    {"EncodeBuffer", 0, sizeof(kro::CEncodeBuffer),
     [](void* m) -> void* { return static_cast<IEncodeBuffer*>(new (m) kro::CEncodeBuffer()); },
     [](void* o) { return &static_cast<kro::CEncodeBuffer*>(static_cast<IEncodeBuffer*>(o))->m_lRefCount; }},
};

class DestructorSlotTest : public kro_test::LibraryTest, public ::testing::WithParamInterface<SlotCase> {};

// Flag 0 destroys in place: the memory stays the caller's, who frees it
// (a slot that freed it too would make that a double free).
TEST_P(DestructorSlotTest, FlagZeroDestroysWithoutFreeing) {
    const SlotCase& c = GetParam();
    void* memory = ::operator new(c.size);
    std::memset(memory, 0xCD, c.size);
    void* object = c.construct(memory);
    const int32_t* refCount = c.refCount(object);
    EXPECT_EQ(*refCount, 1);
    EXPECT_EQ(CallSlot(object, c.slot, 0), object);
    EXPECT_EQ(*refCount, -1);  // the destructor ran
    ::operator delete(memory);
}

INSTANTIATE_TEST_SUITE_P(Classes, DestructorSlotTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

class DestructorSlotLogTest : public kro_test::LibraryTest {};

// Flag 1 as an MSVC host's delete passes it: the destructor's message, the
// storage released, and the address answered.
TEST_F(DestructorSlotLogTest, FlagOneDestroysAndFrees) {
    registry.EnableMessages();
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    ASSERT_NE(allocator, nullptr);
    const auto before = kro_test::LiveObjects::Now();
    IImageBuffer* image = nullptr;
    ASSERT_EQ(allocator->CreateImageBuffer(&image, 8, 8, 4, Contiguous), KRO_S_OK);
    IEncodeBuffer* encode = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&encode, 64), KRO_S_OK);
    const std::string self = kro_test::Hex(image);
    kro_test::LogCapture log;
    EXPECT_EQ(CallSlot(image, 8, 1), static_cast<void*>(image));
    EXPECT_EQ(CallSlot(encode, 0, 1), static_cast<void*>(encode));
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[CZEMImageBuffer][  dtor  ] m_lRefCount=-01, " + self));
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
    DeleteKroBufferAllocator(allocator);
}

}  // namespace
