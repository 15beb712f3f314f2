// The interface every image-buffer class implements, slots 0 to 8.
//
// Slot 8 is the destructor, one vtable entry under every compiler: it takes
// the object and a flags word, destroys the object, frees its memory when
// bit 0 of the flags is set, and returns the object's address (the deleting
// destructor an MSVC host's delete calls). GCC and Clang would give a virtual
// destructor two entries, so there the entry is declared explicitly and the
// destructor is protected: a host built with GCC or Clang ends an object with
// Release, and deleting through an interface pointer does not compile.
#pragma once

#include <cstdint>

class IImageBuffer {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // On true the buffer stays locked until one Unlock on the same thread.
    // A null out-parameter is skipped; the others are written.
    virtual bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) = 0;
    virtual bool Unlock() = 0;
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetBytesPerPixel() = 0;
    virtual bool QueryFlag() = 0;
#if defined(_MSC_VER)
    virtual ~IImageBuffer() {}
#else
    virtual void* DeletingDestructor(unsigned int nFlags) = 0;

protected:
    ~IImageBuffer() = default;
#endif
};
