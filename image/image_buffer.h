// The library's image buffer: the host's declaration (CZEMImageBuffer.h)
// with the library's helpers and the bookkeeping of who holds its storage.
// The state behind the host's layout is the library's alone: the host never
// constructs, copies or sizes the object.
#pragma once

#include <cstdint>

#include "CZEMImageBuffer.h"
#include "KroPlatformTypes.h"
#include "image/frame_entry.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace kro {

// Whether a swap-out may wait for the buffer's lock. A frame buffer holds
// its own lock and must not wait for an entry's: the entry's holder may be
// waiting for the frame buffer.
enum class SwapWait : int32_t { Wait, NoWait };

// What a swap-out asked now but made later still needs when it runs: a
// Release's needs the buffer at one reference; the others need nothing.
enum class SwapNeed : int32_t { None = 0, OneReference = 1, Always = 2 };

// Takes a lock without waiting, retrying briefly for a holder that is in a
// short operation; false when it stays taken.
bool TryEnterBriefly(KroCriticalSection* pLock);

class ImageBuffer final : public CZEMImageBuffer {
public:
    ImageBuffer();
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    // The host's slots (CZEMImageBuffer.h).
    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) override;
    bool Unlock() override;
    int32_t GetWidth() override;
    int32_t GetHeight() override;
    int32_t GetBytesPerPixel() override;
    bool QueryFlag() override;
#if defined(_MSC_VER)
    ~ImageBuffer() override;
#else
    void* DeletingDestructor(unsigned int nFlags) override;
#endif
    void* GetStorage() override;
    void SetDecodeInfo(DecodeInfo* pInfo) override;
    bool GetDecodeInfoFlag() override;
    int32_t GetDecodeInfoValue() override;
    void DumpPixels() override;
    void SetRawDecodeParams(RawDecodeParams* pParams) override;
    PyObject* GetRawDecodeParamsDict() override;
    wchar_t* GetMappingName() override;
    int32_t GetBlockCount() override;
    int32_t GetBlockSize() override;
    bool DumpToFile(const char* pszFileName) override;

    static ImageBuffer* FromInterface(IImageBuffer* pBuffer);  // null unless one of ours

    bool Allocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind);
    bool FileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind);
    KroStatus CopyImageData(uint8_t* pHostMemory, int32_t nOffset, uint64_t nLength, bool bCopyOut);

    // Swapping (image/swap.cpp). SwapOut asks for a swap-out now, waiting
    // for the lock; it is made later while the storage is held (this
    // thread's Lock, a frame buffer's hand-out, the library's own read of
    // the pixels). True when made now.
    bool SwapOut() { return AskSwapOut(SwapWait::Wait, SwapNeed::Always); }
    // nOwnHolds: holds the caller opened itself, which never defer it.
    bool AskSwapOut(SwapWait eWait, SwapNeed eNeed, int32_t nOwnHolds = 0);
    bool SwapIn();
    bool NeedsSwapIn() const;
    int32_t Release(SwapWait eWait);

    // A frame buffer's hand-out of the storage, from inside the frame
    // buffer's lock: Busy while another thread keeps this buffer's lock.
    // File-mapped storage stays mapped until EndHandOut (*pbPinned).
    entry::Taken TakeForHandOut(void** ppStorage, bool* pbPinned);
    void EndHandOut() { EndHold(HeldLock::No); }

#if !defined(_MSC_VER)
private:
    // Reached through slot 8 only.
    ~ImageBuffer();
#endif

private:
    void* StoragePointer() const;
    // With m_cs held: a hold is open (a host Lock on this thread, a
    // hand-out, a read of the library's own).
    bool StorageHeld(int32_t nOwnHolds = 0) const;
    // Called with m_cs held when the storage is handed out (GetStorage, a
    // Lock, a hold): a swap-out asked before is stale from then on and
    // dropped, since it would unmap what was just handed out.
    void DropStaleSwapOut();
    // Holds on the storage besides the host's Locks (m_nLockDepth), kept
    // the same way: a frame buffer's hand-out, the library's own reads
    // (dumps, copies). Begun with m_cs held; drops a stale swap-out.
    void BeginHold();
    // Ends a hold; the last one runs a swap-out asked meanwhile, and ends
    // the buffer if its last reference went meanwhile. HeldLock::Yes: the
    // caller holds m_cs, and EndHold leaves it.
    enum class HeldLock : int32_t { No, Yes };
    void EndHold(HeldLock eHeld);
    // The storage pointer for a read of the library's own, held until
    // EndHold; null (and no hold) when there is none or the swap-in failed.
    // bSwapIn: a swapped-out buffer is mapped first; otherwise its m_pData
    // (null) is all there is to read.
    void* HoldForRead(bool bSwapIn);
    class ReadHold;
    // Called with m_cs held: runs the swap-out left pending when nobody
    // holds the storage any more and it still needs to be made.
    void RunPendingSwapOut();
    bool UnmapNow();
    bool ReleaseFileMapping();
    // The storage's lifetime (image/storage.cpp). Its bytes: those the view
    // was mapped with while there is one, else what the dimensions make.
    uint64_t ContiguousBytes() const;
    void ReleaseStorage();
    void ReleaseProcessPages();
    void FreePlanes(int nPlanes);
    bool NewRowTable(int32_t nHeight);
    void FillRowTable();
    // Which step of MapStorage failed, beside the failure's native code.
    enum class StorageStep { Mapped, Map, Commit, RowTable };
    struct StorageStatus {
        kro::os::Status status;
        StorageStep failed = StorageStep::Mapped;
        explicit operator bool() const { return failed == StorageStep::Mapped; }
    };
    StorageStatus MapStorage(uint64_t nSize, int32_t nHeight);
    bool AllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool AllocateChunked(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool AllocatePlanar(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool FileMappingAllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    bool ChunkFileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp);
    void CreateDecodeRecords();
    void DestroyRawDecodeParams();
    void DestroyDecodeInfo();

    // Locks the host holds, from Lock to Unlock; only the thread holding
    // m_cs touches it.
    int32_t m_nLockDepth = 0;
    // Other holds open, and kDoomed once the last reference went while one
    // was open (the last EndHold then destroys the buffer). Raised under
    // m_cs, lowered without it: atomic access.
    int32_t m_nHolds = 0;
    // A SwapNeed left for the end of the holds; atomic access.
    int32_t m_nPendingSwap = 0;
    // The bytes m_pMapView was mapped with (MapStorage), so that the view is
    // unmapped as it was mapped, whatever the dimensions say by then.
    uint64_t m_nViewBytes = 0;
    // Keeps the two decode records whole between threads. Their own: a
    // copy into them never waits for a holder of the pixels.
    kro::os::Mutex m_recordsLock;

    static constexpr int32_t kDoomed = 0x40000000;
};

}  // namespace kro
