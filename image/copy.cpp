// The allocator's bulk copy: a byte range between the host's memory and the
// storage, the rows seen packed without gaps.
#include <cstring>

#include "blocks/block_store.h"
#include "image/image_buffer.h"
#include "platform/os.h"

namespace {

KroStatus CopyContiguous(uint8_t* pData, uint64_t nSize, KroHandle hSection, uint8_t* pHostMemory,
                         int32_t nOffset, uint64_t nLength, bool bCopyOut) {
    if (pData == nullptr) return E_POINTER;
    // The host's offset is not trusted: outside the block nothing is copied.
    if (nOffset < 0 || static_cast<uint64_t>(nOffset) > nSize) return E_POINTER;
    // Compared against what is left, so that a huge length cannot wrap.
    const uint64_t left = nSize - static_cast<uint64_t>(nOffset);
    if (nLength > left) nLength = left;
    if (nLength == 0) return KRO_S_OK;
    uint8_t* pStorage = pData + nOffset;
    if (hSection != nullptr && bCopyOut)  // the view starts at the section's byte 0
        kro::os::CopyFromSection(hSection, static_cast<uint64_t>(nOffset), pHostMemory, pStorage, nLength);
    else if (bCopyOut)
        std::memcpy(pHostMemory, pStorage, static_cast<size_t>(nLength));
    else if (hSection != nullptr)
        kro::os::CopyIntoSection(hSection, static_cast<uint64_t>(nOffset), pStorage, pHostMemory, nLength);
    else
        std::memcpy(pStorage, pHostMemory, static_cast<size_t>(nLength));
    return KRO_S_OK;
}

}  // namespace

KroStatus kro::ImageBuffer::CopyImageData(uint8_t* pHostMemory, int32_t nOffset, uint64_t nLength,
                                          bool bCopyOut) {
    if (pHostMemory == nullptr) return E_POINTER;
    kro::os::EnterLock(&m_cs);
    if (NeedsSwapIn() && !SwapIn()) {
        kro::os::LeaveLock(&m_cs);
        return E_POINTER;
    }
    // A hold like any other, so that a swap-out a frame buffer asks while
    // the copy keeps the lock is made when it ends.
    BeginHold();
    KroStatus status = E_POINTER;  // planar storage has no single run of bytes
    if (m_nStorageKind == Contiguous) {
        status = CopyContiguous(m_pData, ContiguousBytes(), m_hFileMapping, pHostMemory, nOffset, nLength,
                                bCopyOut);
    } else if (m_nStorageKind == Chunked) {
        const bool ok = bCopyOut ? kro::blocks::ReadBytes(m_BlockBuffer, pHostMemory, nOffset, nLength)
                                 : kro::blocks::WriteBytes(m_BlockBuffer, pHostMemory, nOffset, nLength);
        status = ok ? KRO_S_OK : E_POINTER;
    }
    EndHold(HeldLock::Yes);
    return status;
}
