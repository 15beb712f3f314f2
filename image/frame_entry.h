// What a frame buffer asks of the image buffers in its lists: the one door
// from animation/ into image/. Each call is made while the frame buffer
// holds its own lock, so none of them waits for the entry's lock (the
// entry's holder may be waiting for the frame buffer).
#pragma once

#include <cstdint>

#include "CZEMImageBuffer.h"

namespace kro {
namespace entry {

// The library's own image buffer behind pBuffer; null for anything else.
CZEMImageBuffer* FromInterface(IImageBuffer* pBuffer);

// A frame buffer's move from the entry it leaves (pLeft, swapped out: now,
// or when its holder or hand-outs are done) to the due one (pDue), whose
// storage it hands out: swapped in if needed, file-mapped storage kept
// mapped until EndHandOut (*pbPinned). Either may be null. Busy while
// another thread keeps pDue locked: nothing moves then.
enum class Taken : int32_t { Ready, Busy, SwapInFailed };
Taken MoveTo(CZEMImageBuffer* pLeft, CZEMImageBuffer* pDue, void** ppStorage, bool* pbPinned);
// Ends a pinned hand-out; a swap-out it held back runs now or at the
// holder's Unlock.
void EndHandOut(CZEMImageBuffer* pEntry);

// A swap-out now, or when the entry's holder or hand-outs are done.
bool SwapOut(CZEMImageBuffer* pEntry);
// Gives up one reference; its swap-out follows SwapOut's rule.
int32_t Release(CZEMImageBuffer* pEntry);

}  // namespace entry
}  // namespace kro
