// SPDX-License-Identifier: MIT
// A reference-counted, lockable block of bytes for encoded data, from
// allocator slot 2. Its size is fixed at creation; its bytes come from the C
// heap, not initialised. Ownership and threads as for image buffers
// (IImageBuffer.h); it never swaps and writes no messages.
//
// Slot 0 is the destructor, one vtable entry under every compiler, with the
// contract of IImageBuffer's slot 8 (see IImageBuffer.h): a host built with
// GCC or Clang ends a buffer with Release.
#pragma once

#include <cstdint>

class IEncodeBuffer {
public:
#if defined(_MSC_VER)
    virtual ~IEncodeBuffer() {}
#else
    virtual void* DeletingDestructor(unsigned int nFlags) = 0;
#endif
    // 1, 2: one more reference, one fewer; the Release that returns 0 frees
    // the block.
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // 3: the block and its size. Always true; the buffer stays locked until
    // one Unlock on the same thread. A null out-parameter is skipped.
    virtual bool Lock(void** ppData, int32_t* pnSize) = 0;
    // 4: ends one Lock; always true.
    virtual bool Unlock() = 0;
    // 5: the size as the host asked for it, to be read as unsigned: a block of
    // 2^31 bytes or more shows a negative number to a signed reading.
    virtual int32_t GetSize() = 0;
    // 6: the block, without the lock.
    virtual void* GetData() = 0;

#if !defined(_MSC_VER)
protected:
    ~IEncodeBuffer() = default;
#endif
};
