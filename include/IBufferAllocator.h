// SPDX-License-Identifier: MIT
// The allocator's interface, from CreateKroBufferAllocator (KroExports.h).
// It has no destructor slot: an allocator is destroyed only through
// DeleteKroBufferAllocator, so slot i is vtable index i under every
// compiler. It holds no state: any number may exist, on any threads, and
// the buffers they made outlive them.
//
// Every buffer handed out carries one reference, which belongs to the
// caller (IImageBuffer.h). A null ppBuffer is answered with E_POINTER and
// nothing is created; on BUFFER_E_CREATE_FAILED null is stored through it.
// Storage starts zeroed (an encode buffer's bytes excepted).
#pragma once

#include <cstdint>

#include "IEncodeBuffer.h"
#include "IImageBuffer.h"
#include "ITraceSink.h"
#include "KroStatus.h"

class IBufferAllocator {
public:
    // 0: a CZEMImageBuffer in process memory. The kind asked is granted only
    // while "EnableChunkAllocate" is on (read at every allocator creation);
    // otherwise it is Contiguous: check m_nStorageKind. Chunked needs rows of
    // at most CHUNK_BYTE_BUDGET bytes, Planar 3, 4, 6 or 8 bytes per pixel;
    // a zero or negative size fails, and so does a request whose pixels and
    // row table together exceed what the process may still commit, beside
    // what the library holds already.
    virtual KroStatus CreateImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                        int32_t nBpp, int32_t nStorageKind) = 0;
    // 1: the same in named paging-file sections: Contiguous in one section,
    // swapped out whenever a Release leaves one reference; Chunked one
    // section per chunk, never swapped; Planar in process memory.
    virtual KroStatus CreateFileMappingImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                                   int32_t nBpp, int32_t nStorageKind) = 0;
    // 2: an IEncodeBuffer of nSize bytes, not initialised; refused beyond
    // what the process may still commit.
    virtual KroStatus CreateEncodeBuffer(IEncodeBuffer** ppBuffer, uint32_t nSize) = 0;
    // 3: copies nLength bytes between pHostMemory and the image at byte
    // nOffset, the rows seen packed (row r at r * width * bpp) whatever the
    // kind; bCopyOut true copies out of the image. Swaps a swapped-out buffer
    // in and leaves it unlocked; waits while another thread holds it locked.
    // A range running past the end is shortened (still 0, so the host cannot
    // tell). nOffset ends at 2^31 - 1, nLength does not: bytes past 2 GiB are
    // copied by a range that starts at or below it, host memory covering it
    // all (or reached through Lock). E_POINTER, nothing copied: a null buffer
    // or host memory, a negative offset or one past the end, Planar storage,
    // a frame buffer or any object not made by slot 0 or 1, a failed swap-in.
    // *ppBuffer is only read.
    virtual KroStatus CopyImageData(IImageBuffer** ppBuffer, uint8_t* pHostMemory, int32_t nOffset,
                                    uint64_t nLength, bool bCopyOut) = 0;
    // 4: an empty CZEMGifBuffer, without lists.
    virtual KroStatus CreateGifBuffer(IImageBuffer** ppBuffer) = 0;
    // 5: installs the host's trace sink for the whole process (null removes
    // it), without taking a reference. Returns only once no other thread is
    // still in a call into the sink it replaced, so the host may delete that
    // sink then; called from inside that sink's Trace, it does not wait for
    // that call.
    virtual void SetTraceSink(ITraceSink* pSink) = 0;

protected:
    ~IBufferAllocator() = default;
};
