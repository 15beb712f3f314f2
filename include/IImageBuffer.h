// SPDX-License-Identifier: MIT
// The interface every image buffer implements, slots 0 to 8: the image
// buffer (CZEMImageBuffer.h) and the animated frame buffer (CZEMGifBuffer.h).
//
// Ownership: the allocator hands a buffer out with one reference, which
// belongs to the caller. AddRef takes another, Release gives one up, and the
// Release that reaches 0 destroys the buffer.
//
// Threads: any thread may call any slot. Each buffer has one recursive lock:
// Lock enters it and keeps it until Unlock; every other operation that
// touches the storage takes it around its own work, so it waits while
// another thread holds the buffer locked. Reference counts and the size
// accessors take no lock.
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
    // 0: one more reference; returns the new count.
    virtual int32_t AddRef() = 0;
    // 1: gives up one reference; returns what remains, 0 when the buffer was
    // destroyed. A file-mapped Contiguous image buffer is swapped out by a
    // Release that leaves one reference: its view is unmapped, its section
    // keeps the pixels. Storage handed out by Lock stays mapped until its
    // Unlock: a Release on another thread waits for the holder, one on the
    // holding thread itself leaves the swap-out to its last Unlock. The
    // count returned is a snapshot: other owners may change it at once. A
    // Release racing another thread's AddRef or Release may swap out (and
    // log a [SwapOut] line) although more than one reference remains; the
    // buffer swaps in at its next use.
    virtual int32_t Release() = 0;
    // 2: the storage pointer, width and height. On true the buffer stays
    // locked until one Unlock on the same thread (the lock is recursive:
    // each true needs its own Unlock). A null out-parameter is skipped.
    // What the pointer is depends on the kind granted (m_nStorageKind):
    //   Contiguous  the pixel base; row r at r * width * bpp, no padding
    //   Chunked     the row table: uint8_t* per row, each row whole in a chunk
    //   Planar      the plane array: 3 (bpp 3, 6) or 4 (bpp 4, 8) planes of
    //               width * height samples of 1 (bpp 3, 4) or 2 (6, 8) bytes,
    //               row after row. Plane p holds pixel bytes p * s to
    //               p * s + s - 1 (s the sample's bytes); no sample is read as
    //               a number, so a 2-byte sample keeps the host's byte order
    //               (pixel byte 2p is its first in memory: on x64 the low one)
    // A swapped-out buffer is mapped again first, possibly at another
    // address; false when that fails. What is handed out stays valid until
    // Unlock. The frame buffer answers differently (CZEMGifBuffer.h).
    virtual bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) = 0;
    // 3: ends one Lock on the thread that made it; always true.
    virtual bool Unlock() = 0;
    // 4 to 6: the size, read without the lock.
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetBytesPerPixel() = 0;
    // 7: always false.
    virtual bool QueryFlag() = 0;
#if defined(_MSC_VER)
    virtual ~IImageBuffer() {}
#else
    virtual void* DeletingDestructor(unsigned int nFlags) = 0;

protected:
    ~IImageBuffer() = default;
#endif
};
