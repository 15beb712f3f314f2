// The shipped library loaded as a host loads it: exactly two exports, and
// an allocator driven through every slot of its interface.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KroBufferAllocator.h"
#include "library_state.h"
#include "loader.h"

namespace {

using CreateFn = IBufferAllocator* (*)();
using DeleteFn = void (*)(IBufferAllocator*);

class ExportsTest : public kro_test::LibraryTest {};

// The two exports of the loaded library.
void Bind(const kro_test::Library& library, CreateFn* create, DeleteFn* destroy) {
    // A fatal assertion leaves only this function, so callers wrap Bind in ASSERT_NO_FATAL_FAILURE
    // to avoid calling null pointers.
    ASSERT_TRUE(library.Loaded()) << library.Error();
    *create = reinterpret_cast<CreateFn>(library.Find("CreateKroBufferAllocator"));
    *destroy = reinterpret_cast<DeleteFn>(library.Find("DeleteKroBufferAllocator"));
    ASSERT_NE(*create, nullptr);
    ASSERT_NE(*destroy, nullptr);
}

TEST_F(ExportsTest, ExactlyTwoExports) {
    const std::set<std::string> exports = kro_test::ExportedFunctions(KRO_LIBRARY_FILE);
    // Comparing whole sets catches a missing export as well as an extra one.
    EXPECT_EQ(exports, (std::set<std::string>{"CreateKroBufferAllocator", "DeleteKroBufferAllocator"}));
}

// A host may unload the library while it still owns buffers: their slots
// must stay callable.
TEST_F(ExportsTest, BuffersOutliveTheUnloadedLibrary) {
    // Declared outside the block because it is used after the Library object has gone out of
    // scope.
    IImageBuffer* image = nullptr;
    {
        kro_test::Library library(KRO_LIBRARY_FILE);
        CreateFn create = nullptr;
        DeleteFn destroy = nullptr;
        ASSERT_NO_FATAL_FAILURE(Bind(library, &create, &destroy));
        IBufferAllocator* allocator = create();
        ASSERT_NE(allocator, nullptr);
        ASSERT_EQ(allocator->CreateFileMappingImageBuffer(&image, 8, 4, 4, Contiguous), KRO_S_OK);
        // Has to run inside the block, while the library that holds this function is still loaded.
        destroy(allocator);
    }
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 8);
    // The creator holds one reference, so AddRef gives 2, and the two releases give 1 and then 0.
    EXPECT_EQ(image->AddRef(), 2);
    EXPECT_EQ(image->Release(), 1);
    void* storage = nullptr;
    ASSERT_TRUE(image->Lock(&storage, nullptr, nullptr));
    // Writes the last byte, index 127 of 8 * 4 * 4 = 128, to show that the storage is still there
    // to its end.
    static_cast<uint8_t*>(storage)[8 * 4 * 4 - 1] = 7;
    EXPECT_TRUE(image->Unlock());
    EXPECT_EQ(image->Release(), 0);
}

TEST_F(ExportsTest, AllocatorThroughEverySlot) {
    kro_test::Library library(KRO_LIBRARY_FILE);
    CreateFn create = nullptr;
    DeleteFn destroy = nullptr;
    ASSERT_NO_FATAL_FAILURE(Bind(library, &create, &destroy));

    IBufferAllocator* allocator = create();
    ASSERT_NE(allocator, nullptr);
    IImageBuffer* image = nullptr;
    // 4 by 2 pixels of 3 bytes make 24 bytes, which is why the write below goes to index 23 and
    // the block size is 24.
    ASSERT_EQ(allocator->CreateImageBuffer(&image, 4, 2, 3, Contiguous), KRO_S_OK);
    EXPECT_EQ(image->GetWidth(), 4);
    EXPECT_EQ(image->GetHeight(), 2);
    EXPECT_EQ(image->GetBytesPerPixel(), 3);
    EXPECT_FALSE(image->QueryFlag());
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(image->Lock(&storage, &w, &h));
    static_cast<uint8_t*>(storage)[23] = 0x7F;
    EXPECT_TRUE(image->Unlock());
    // The cast is unchecked and relies on the allocator handing out CZEMImageBuffer objects. It
    // reaches the methods called through concrete below.
    auto* concrete = static_cast<CZEMImageBuffer*>(image);
    // The storage pointer must stay the same after Unlock for this Contiguous buffer.
    EXPECT_EQ(concrete->GetStorage(), storage);
    EXPECT_EQ(concrete->GetBlockCount(), 1);
    EXPECT_EQ(concrete->GetBlockSize(), 24);
    EXPECT_STREQ(concrete->GetMappingName(), L"");
    EXPECT_TRUE(concrete->GetDecodeInfoFlag());
    EXPECT_EQ(concrete->GetDecodeInfoValue(), 1);
    EXPECT_EQ(image->AddRef(), 2);
    // Leaves the creator's reference in place, so the image is still alive when the allocator is
    // destroyed.
    EXPECT_EQ(image->Release(), 1);

    IEncodeBuffer* encode = nullptr;
    ASSERT_EQ(allocator->CreateEncodeBuffer(&encode, 10), KRO_S_OK);
    EXPECT_EQ(encode->GetSize(), 10);
    EXPECT_EQ(encode->Release(), 0);

    allocator->SetTraceSink(nullptr);
    destroy(allocator);
    EXPECT_EQ(image->Release(), 0);  // buffers outlive the allocator
    // Deleting a null allocator must be accepted; the test passes only if this call returns.
    destroy(nullptr);
}

}  // namespace
