// Byte-range copies between the chunks and a flat run of the caller's
// memory, the image seen as its rows packed without gaps.
#include <cstring>

#include "blocks/block_store.h"
#include "platform/os.h"

namespace {

// Clips [nOffset, nOffset + *pnLength) to an image of nTotal bytes. False for
// an offset outside the image: the caller's value is never trusted to keep
// the chunk index and the copies inside the store.
bool ClipRange(int32_t nOffset, int64_t nTotal, uint64_t* pnLength) {
    if (nOffset < 0 || nOffset > nTotal) return false;
    // Compared against what is left, so that no sum can wrap.
    const uint64_t left = static_cast<uint64_t>(nTotal - nOffset);
    if (*pnLength > left) *pnLength = left;
    return true;
}

// Calls copy(chunk address, offset into the flat run, bytes) once per chunk
// the range touches: a head from mid-chunk, whole chunks, a tail that ends
// mid-chunk. A range ending on a chunk boundary has no tail, so the entry
// after it is never read.
template <typename Copy>
void ForEachPiece(uint8_t* const* ppChunks, uint32_t nChunkBytes, uint64_t nOffset, uint64_t nLength,
                  Copy copy) {
    uint64_t chunk = nOffset / nChunkBytes;
    const uint32_t pos = static_cast<uint32_t>(nOffset % nChunkBytes);
    uint64_t done = 0;
    if (pos != 0 || nLength < nChunkBytes) {
        const uint64_t head = nLength < nChunkBytes - pos ? nLength : nChunkBytes - pos;
        copy(ppChunks[chunk] + pos, done, head);
        done = head;
        ++chunk;
    }
    for (; nLength - done >= nChunkBytes; done += nChunkBytes, ++chunk)
        copy(ppChunks[chunk], done, nChunkBytes);
    if (done < nLength) copy(ppChunks[chunk], done, nLength - done);
}

}  // namespace

bool kro::blocks::ReadBytes(KroBlockBuffer& s, uint8_t* pDest, int32_t nOffset, uint64_t nLength) {
    if (s.m_ppChunks == nullptr || pDest == nullptr || s.m_nChunkBytes == 0) return false;
    if (!ClipRange(nOffset, s.m_llTotalBytes, &nLength)) return false;
    if (nLength == 0) return true;
    ForEachPiece(s.m_ppChunks, static_cast<uint32_t>(s.m_nChunkBytes), static_cast<uint64_t>(nOffset),
                 nLength, [pDest](const uint8_t* pChunk, uint64_t nAt, uint64_t nBytes) {
                     std::memcpy(pDest + nAt, pChunk, static_cast<size_t>(nBytes));
                 });
    return true;
}

bool kro::blocks::WriteBytes(KroBlockBuffer& s, const uint8_t* pSrc, int32_t nOffset, uint64_t nLength) {
    if (s.m_ppChunks == nullptr || pSrc == nullptr || s.m_nChunkBytes == 0) return false;
    if (!ClipRange(nOffset, s.m_llTotalBytes, &nLength)) return false;
    if (nLength == 0) return true;
    const KroHandle* sections = s.m_phFileMappings;  // chunks in sections: each its own section
    const uint64_t chunkBytes = static_cast<uint64_t>(s.m_nChunkBytes);
    ForEachPiece(s.m_ppChunks, static_cast<uint32_t>(s.m_nChunkBytes), static_cast<uint64_t>(nOffset),
                 nLength, [=](uint8_t* pChunk, uint64_t nAt, uint64_t nBytes) {
                     const uint64_t at = static_cast<uint64_t>(nOffset) + nAt;
                     if (sections != nullptr)
                         kro::os::CopyIntoSection(sections[at / chunkBytes], at % chunkBytes, pChunk,
                                                  pSrc + nAt, nBytes);
                     else
                         std::memcpy(pChunk, pSrc + nAt, static_cast<size_t>(nBytes));
                 });
    return true;
}
