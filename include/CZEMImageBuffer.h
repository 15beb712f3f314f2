// SPDX-License-Identifier: MIT
// The reference-counted image buffer that allocator slots 0 and 1 hand out
// as an IImageBuffer*; cast it with static_cast (the library shares no type
// information with its host, so dynamic_cast fails). The host calls its
// slots and reads its members through this declaration, so member order and
// widths are part of the interface.
//
// The kind granted can differ from the kind asked: without
// "EnableChunkAllocate" every request is Contiguous, and a file-mapped
// Planar request is held in process memory. Read m_nStorageKind after
// creation before using what Lock or GetStorage hands out (IImageBuffer.h).
//
// Swapping: only a file-mapped Contiguous buffer swaps. A Release that
// leaves one reference, and a frame buffer moving past it, unmap its view;
// the section keeps the pixels. The next Lock, GetStorage, CopyImageData or
// frame selection maps it again, possibly at another address, so every
// pointer into the storage from before a swap-out is invalid after it.
// Chunked buffers in sections, and all buffers in process memory, stay put.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DecodeParams.h"
#include "IImageBuffer.h"
#include "KroBlockBuffer.h"
#include "KroPlatformTypes.h"
#include "KroStatus.h"

class CZEMImageBuffer : public IImageBuffer {
public:
    CZEMImageBuffer(const CZEMImageBuffer&) = delete;
    CZEMImageBuffer& operator=(const CZEMImageBuffer&) = delete;

    // Slots 0 to 8 (IImageBuffer.h); the library implements every slot.

    // 9: the pointer Lock hands out, mapped in first when swapped out (null
    // when that fails), without keeping the lock: it stays valid until the
    // buffer's next swap-out (above).
    virtual void* GetStorage() = 0;
    // 10: copies the host's record, sequences included, under the buffer's
    // lock; the host keeps its own. A null record is ignored.
    virtual void SetDecodeInfo(DecodeInfo* pInfo) = 0;
    // 11, 12: m_bDecodeFlag and m_nDecodeValue of the stored record (true
    // and 1 until the host sets one).
    virtual bool GetDecodeInfoFlag() = 0;
    virtual int32_t GetDecodeInfoValue() = 0;
    // 13: one debug message per byte of Contiguous storage in reach (nothing
    // for other kinds or while swapped out); for small buffers.
    virtual void DumpPixels() = 0;
    // 14: copies the host's record and its three texts under the buffer's
    // lock; the host keeps its own. A null record is ignored.
    virtual void SetRawDecodeParams(RawDecodeParams* pParams) = 0;
    // 15: a new dictionary of the stored raw parameters in the Python the
    // host embeds; the caller holds its GIL. The record is copied under the
    // buffer's lock, the dictionary built without it. Null with the Python
    // error set when building fails; null, no error and one debug message
    // when the process has no initialised interpreter.
    virtual PyObject* GetRawDecodeParamsDict() = 0;
    // 16: the section's name (Contiguous) or the chunks' base name (Chunked)
    // of a file-mapped buffer, an empty string in process memory, null for
    // Planar. The buffer owns the text.
    virtual wchar_t* GetMappingName() = 0;
    // 17, 18: Contiguous 1 block of width * height * bpp bytes (the low 32
    // bits); Chunked the number of chunks and the bytes of a full one
    // (at most CHUNK_BYTE_BUDGET); Planar 0 and 0.
    virtual int32_t GetBlockCount() = 0;
    virtual int32_t GetBlockSize() = 0;
    // 19: writes the image as an uncompressed bitmap, top row first, rows
    // padded to 4 bytes, a grey palette for 1-byte pixels; every kind (swaps
    // in first). 8 * bpp bits per pixel whatever bpp is (16, 48 and 64 too);
    // each pixel's bytes go out as stored, nothing reordered (Planar: the
    // planes interleaved as IImageBuffer.h's Lock tells, plane 0 first). The
    // file is written beside the file the path ends at (links followed) and
    // renamed over it when complete: the directory must be writable, and the
    // new file keeps the old one's permissions (Linux). True only when the
    // file holds the whole image; otherwise false and the path names what it
    // named before (not creatable, a failed write or swap-in, no storage, too
    // large for the bitmap's 32-bit sizes; a path that ends at anything but a
    // regular file).
    virtual bool DumpToFile(const char* pszFileName) = 0;

    // Members: the host reads them (m_nStorageKind, the size, m_pMapView)
    // and writes none. They change under m_cs, so a read without holding the
    // buffer locked is a snapshot.
    KroCriticalSection m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nStorageKind;
    uint8_t* m_pData;
    uint8_t** m_ppLines;
    uint8_t** m_ppPlanes;
    KroBlockBuffer m_BlockBuffer;
    KroHandle m_hFileMapping;
    // The pixel base while a file-mapped Contiguous buffer is mapped; null
    // while it is swapped out, and always in process memory and for Chunked
    // sections (each chunk has a view of its own, m_BlockBuffer.m_ppMapViews).
    void* m_pMapView;
    wchar_t m_szMappingName[260];
    DecodeInfo* m_pDecodeInfo;
    RawDecodeParams* m_pRawDecodeParams;

protected:
    // Only the library constructs a buffer, as its own class derived from
    // this one; it is destroyed through slot 8 only (IImageBuffer.h).
    CZEMImageBuffer();
#if defined(_MSC_VER)
    ~CZEMImageBuffer() override;
#else
    ~CZEMImageBuffer();
#endif
};

// Every offset as a host compiler lays the class out. Behind the block store
// the builds differ by the width of wchar_t in its name buffer and in
// m_szMappingName: two bytes on Windows, four on Linux.
KRO_LAYOUT_CHECKS_BEGIN
static_assert(offsetof(CZEMImageBuffer, m_cs) == 8, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_lRefCount) == 48, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_nWidth) == 52, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_nHeight) == 56, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_nBpp) == 60, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_nStorageKind) == 64, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_pData) == 72, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_ppLines) == 80, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_ppPlanes) == 88, "CZEMImageBuffer layout");
static_assert(offsetof(CZEMImageBuffer, m_BlockBuffer) == 96, "CZEMImageBuffer layout");
#if defined(_WIN32)
static_assert(offsetof(CZEMImageBuffer, m_hFileMapping) == 704, "CZEMImageBuffer layout (Windows)");
static_assert(offsetof(CZEMImageBuffer, m_pMapView) == 712, "CZEMImageBuffer layout (Windows)");
static_assert(offsetof(CZEMImageBuffer, m_szMappingName) == 720, "CZEMImageBuffer layout (Windows)");
static_assert(offsetof(CZEMImageBuffer, m_pDecodeInfo) == 1240, "CZEMImageBuffer layout (Windows)");
static_assert(offsetof(CZEMImageBuffer, m_pRawDecodeParams) == 1248, "CZEMImageBuffer layout (Windows)");
static_assert(sizeof(CZEMImageBuffer) == 1256, "CZEMImageBuffer layout (Windows)");
#else
static_assert(offsetof(CZEMImageBuffer, m_hFileMapping) == 1224, "CZEMImageBuffer layout (Linux)");
static_assert(offsetof(CZEMImageBuffer, m_pMapView) == 1232, "CZEMImageBuffer layout (Linux)");
static_assert(offsetof(CZEMImageBuffer, m_szMappingName) == 1240, "CZEMImageBuffer layout (Linux)");
static_assert(offsetof(CZEMImageBuffer, m_pDecodeInfo) == 2280, "CZEMImageBuffer layout (Linux)");
static_assert(offsetof(CZEMImageBuffer, m_pRawDecodeParams) == 2288, "CZEMImageBuffer layout (Linux)");
static_assert(sizeof(CZEMImageBuffer) == 2296, "CZEMImageBuffer layout (Linux)");
#endif
KRO_LAYOUT_CHECKS_END
