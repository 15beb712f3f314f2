// A reference-counted, lockable block of encoded bytes.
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
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // Always true; the buffer stays locked until one Unlock on the same
    // thread. A null out-parameter is skipped.
    virtual bool Lock(void** ppData, int32_t* pnSize) = 0;
    virtual bool Unlock() = 0;
    // The size as the host asked for it, to be read as unsigned: a block of
    // 2^31 bytes or more shows a negative number to a signed reading.
    virtual int32_t GetSize() = 0;
    virtual void* GetData() = 0;

#if !defined(_MSC_VER)
protected:
    ~IEncodeBuffer() = default;
#endif
};
