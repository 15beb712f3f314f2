// The frame and effect lists: creation, storing and fetching entries, and
// emptying them on the way to destruction.
#include "animation/frame_buffer.h"
#include "diagnostics/log.h"
#include "image/frame_entry.h"
#include "platform/atomics.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace {

// Keeps two parallel arrays of image pointers, frames and effects, with one slot in each for every
// index up to the capacity. InitBufferList has to succeed first: until then storing returns false
// and fetching returns null. Both setters go through StoreEntry, which is told the list by a
// pointer to member and the wording by a set of log formats. m_cs guards the arrays, while the
// counts are stored atomically because UpdateBufferCount reads them without it.
struct StoreTexts {
    const wchar_t* index;
    const wchar_t* release;
    const wchar_t* stored;
};

// Both sets must take the same arguments in the same order, since StoreEntry passes them without
// knowing which list it serves.
const StoreTexts kFrameTexts = {
    L"[Gif][SetBufferList] index %d, %x",
    L"[Gif][SetBufferList] Release %x, %x",
    L"[Gif][SetBufferList] %d (w,h,bpp)=(%d,%d,%d), %x, %d, %x",
};
const StoreTexts kEffectTexts = {
    L"[Gif][SetEffectList] index %d, %x",
    L"[Gif][SetEffectList] Release %x, %x",
    L"[Gif][SetEffectList] %d (w,h,bpp)=(%d,%d,%d), %x, %d, %x",
};

// bRelease gives up the replaced entry's reference and bAddRef takes one on the new entry; without
// them the caller has to account for those references. A null pBuffer empties the slot and leaves
// the dimensions as they were.
bool StoreEntry(CZEMGifBuffer& gif, CZEMImageBuffer** CZEMGifBuffer::*list, const StoreTexts& texts,
                int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut, bool bAddRef) {
    kro::LogMessageW(texts.index, index, kro::Low32(&gif));
    kro::os::LockGuard hold(&gif.m_cs);
    CZEMImageBuffer** entries = gif.*list;
    CZEMImageBuffer* image = kro::entry::FromInterface(pBuffer);
    // The bound is the capacity, not the current count, so slots beyond the cycle can be filled
    // before UpdateBufferCount brings them in. A refused call leaves the old entry in place.
    if (entries == nullptr || index < 0 || index >= gif.m_nBufferMaxCount ||
        (pBuffer != nullptr && image == nullptr))
        return false;
    CZEMImageBuffer* old = entries[index];
    // With this lock held, an entry's lock is never waited for.
    if (old != nullptr && bRelease) {
        kro::LogMessageW(texts.release, kro::Low32(old), kro::Low32(&gif));
        kro::entry::Release(old);
    }
    entries[index] = image;
    if (image != nullptr) {
        if (bAddRef) image->AddRef();
        const int32_t w = image->GetWidth();
        const int32_t h = image->GetHeight();
        const int32_t bpp = image->GetBytesPerPixel();
        // The latest image stored in either list sets the dimensions of the whole frame buffer,
        // and Lock reports these rather than asking the entry it hands out.
        kro::StoreRelaxed(&gif.m_nWidth, w);
        kro::StoreRelaxed(&gif.m_nHeight, h);
        kro::StoreRelaxed(&gif.m_nBpp, bpp);
        if (bSwapOut) kro::entry::SwapOut(image);
        kro::LogMessageW(texts.stored, index, w, h, bpp, kro::Low32(image), bRelease ? 1 : 0,
                         kro::Low32(&gif));
    }
    return true;
}

// Negative indices count back from the end of the cycle.
int32_t ReduceIndex(int32_t index, int32_t nCount) {
    // In 64 bits even INT32_MIN can be negated below. nCount must not be 0.
    const int64_t n = nCount;
    if (index >= 0) return static_cast<int32_t>(index % n);
    // With n = 5, index -1 gives 5 - 1 = 4 and -7 gives 5 - 2 = 3; -5 gives 5 - 0 = 5, which the
    // outer remainder brings back to 0.
    return static_cast<int32_t>((n - (-static_cast<int64_t>(index)) % n) % n);
}

}  // namespace

bool kro::FrameBuffer::InitBufferList(int32_t nCount, int32_t nMaxCount) {
    kro::os::LockGuard hold(&m_cs);
    if (nCount < 1 || m_ppBufferList != nullptr) return false;
    // A maximum below the count is raised to it: nCount 8 with nMaxCount 3 makes 8 slots.
    const int32_t maxCount = nMaxCount < nCount ? nCount : nMaxCount;
    // Both lists are checked together: each alone might fit where the pair cannot.
    const uint64_t listBytes = static_cast<uint64_t>(maxCount) * sizeof(CZEMImageBuffer*);
    CZEMImageBuffer** frames = kro::HeapFits(2 * listBytes)
                                   ? kro::NewArray<CZEMImageBuffer*>(static_cast<uint64_t>(maxCount))
                                   : nullptr;
    CZEMImageBuffer** effects =
        frames != nullptr ? kro::NewArray<CZEMImageBuffer*>(static_cast<uint64_t>(maxCount)) : nullptr;
    // This one test covers both failures, because the effect array is not attempted once the frame
    // array is null.
    if (effects == nullptr) {
        // Never half-made: without both arrays the buffer stays without
        // lists and both counts stay 0; a later call may try again.
        kro::DeleteArray(frames);
        return false;
    }
    m_ppBufferList = frames;
    m_ppEffectList = effects;
    kro::StoreRelaxed(&m_nBufferCount, nCount);
    kro::StoreRelaxed(&m_nBufferMaxCount, maxCount);
    kro::LogMessageW(L"[Gif][InitBufferList] m_nBufferCount=%d, m_nBufferMaxCount=%d, %x", nCount, maxCount,
                     kro::Low32(this));
    return true;
}

bool kro::FrameBuffer::SetBufferList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                                     bool bAddRef) {
    return StoreEntry(*this, &CZEMGifBuffer::m_ppBufferList, kFrameTexts, index, pBuffer, bRelease, bSwapOut,
                      bAddRef);
}

bool kro::FrameBuffer::SetEffectList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                                     bool bAddRef) {
    return StoreEntry(*this, &CZEMGifBuffer::m_ppEffectList, kEffectTexts, index, pBuffer, bRelease, bSwapOut,
                      bAddRef);
}

IImageBuffer* kro::FrameBuffer::GetBuffer(int32_t index, bool bAddRef) {
    kro::LogMessageW(L"[Gif][GetBuffer]");
    kro::os::LockGuard hold(&m_cs);
    CZEMImageBuffer* entry = nullptr;
    // With the lists present the cycle holds at least one frame. The count
    // may change without m_cs (UpdateBufferCount while not animating).
    if (m_ppBufferList != nullptr) {
        entry = m_ppBufferList[ReduceIndex(index, kro::LoadRelaxed(&m_nBufferCount))];
        // Taken while m_cs is held, so no StoreEntry or ReleaseBufferList can release the entry
        // between the fetch and the AddRef.
        if (entry != nullptr && bAddRef) entry->AddRef();
    }
    return entry;
}

void kro::FrameBuffer::ReleaseBufferList(bool bReleaseBuffer, bool bReleaseArray) {
    kro::LogMessageW(L"[Gif][ReleaseBufferList] bReleaseBuffer %d, bReleaseArray %d, %x",
                     bReleaseBuffer ? 1 : 0, bReleaseArray ? 1 : 0, kro::Low32(this));
    kro::os::LockGuard hold(&m_cs);
    if (m_ppBufferList != nullptr) {
        // Runs to the capacity because StoreEntry accepts entries that far, even past the current
        // count.
        for (int32_t i = 0; i < m_nBufferMaxCount; ++i) {
            CZEMImageBuffer** entries[2] = {&m_ppBufferList[i], &m_ppEffectList[i]};
            for (CZEMImageBuffer** entry : entries) {
                if (*entry == nullptr) continue;
                // Without bReleaseBuffer the pointer is only forgotten and its reference stays
                // outstanding.
                if (bReleaseBuffer) kro::entry::Release(*entry);
                *entry = nullptr;
            }
        }
    }
    // At -1 Lock finds no previous entry to leave.
    m_nCurIndex = -1;
    kro::StoreRelaxed(&m_nBufferCount, 0);
    kro::StoreRelaxed(&m_nBufferMaxCount, 0);
    if (bReleaseArray) {
        kro::DeleteArray(m_ppBufferList);
        kro::DeleteArray(m_ppEffectList);
    }
}
