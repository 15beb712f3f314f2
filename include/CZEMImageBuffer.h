// The reference-counted image buffer. The host calls its operations and reads
// its members through this declaration, so member order and widths are part
// of the interface.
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
    CZEMImageBuffer();
    CZEMImageBuffer(const CZEMImageBuffer&) = delete;
    CZEMImageBuffer& operator=(const CZEMImageBuffer&) = delete;

    // Slots 0 to 8.
    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) override;
    bool Unlock() override;
    int32_t GetWidth() override;
    int32_t GetHeight() override;
    int32_t GetBytesPerPixel() override;
    bool QueryFlag() override;
#if defined(_MSC_VER)
    ~CZEMImageBuffer() override;
#else
    void* DeletingDestructor(unsigned int nFlags) override;
#endif

    // Slots 9 to 19.
    virtual void* GetStorage();
    virtual void SetDecodeInfo(DecodeInfo* pInfo);
    virtual bool GetDecodeInfoFlag();
    virtual int32_t GetDecodeInfoValue();
    virtual void DumpPixels();
    virtual void SetRawDecodeParams(RawDecodeParams* pParams);
    virtual PyObject* GetRawDecodeParamsDict();
    virtual wchar_t* GetMappingName();
    virtual int32_t GetBlockCount();
    virtual int32_t GetBlockSize();
    virtual bool DumpToFile(const char* pszFileName);

    // Storage. Each is called once on a new buffer by the allocator.
    bool Allocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind);
    bool FileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind);

    // Swapping of a file-mapped contiguous buffer.
    bool SwapOut();
    bool SwapIn();
    bool ReleaseFileMapping();
    bool NeedsSwapIn() const;

    // A frame buffer's hand-out of this buffer's storage, from inside the
    // frame buffer's lock, which must never wait for this one. Take swaps in
    // if needed and takes the storage pointer, keeping file-mapped storage
    // mapped until EndHandOut (*pbPinned); Busy while another thread keeps
    // this buffer's lock. The two others never wait either: a swap-out they
    // cannot make now is made when the buffer's holder is done with it.
    enum class HandOutResult : int32_t { Ready, Busy, SwapInFailed };
    HandOutResult TakeForHandOut(void** ppStorage, bool* pbPinned);
    void EndHandOut();
    bool SwapOutWithoutWaiting();
    int32_t ReleaseWithoutWaiting();

    // The allocator's bulk copy; E_POINTER when the copy cannot be made.
    KroStatus CopyImageData(uint8_t* pHostMemory, int32_t nOffset, uint64_t nLength, bool bCopyOut);

    // The library's own image buffer behind pBuffer, else null. Told apart
    // without type information, which a host's objects may not carry.
    static CZEMImageBuffer* FromInterface(IImageBuffer* pBuffer);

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
    void* m_pMapView;
    wchar_t m_szMappingName[260];
    DecodeInfo* m_pDecodeInfo;
    RawDecodeParams* m_pRawDecodeParams;

#if !defined(_MSC_VER)
protected:
    // Reached through slot 8 only (IImageBuffer.h).
    ~CZEMImageBuffer();
#endif

private:
    void* StoragePointer() const;
    // The storage's lifetime (image/storage.cpp).
    uint64_t ContiguousBytes() const;
    void ReleaseStorage();
    void ReleaseProcessPages();
    void FreePlanes(int nPlanes);
    bool NewRowTable(int32_t nHeight);
    void FillRowTable();
    bool MapStorage(uint64_t nSize, int32_t nHeight);
    bool AllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool AllocateChunked(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool AllocatePlanar(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool FileMappingAllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool ChunkFileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    void CreateDecodeRecords();
    void DestroyRawDecodeParams();
    void DestroyDecodeInfo();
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
