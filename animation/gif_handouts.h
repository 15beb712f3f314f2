// What a frame buffer's Lock hands out, kept per thread until the Unlock
// that ends it: the entry stays pinned (never swapped out) meanwhile. The
// frame buffer takes an entry's lock only without waiting, so an entry that
// another thread holds never stalls a frame buffer holding its own lock.
#pragma once

#include "CZEMGifBuffer.h"

namespace kro {
namespace gif {

// Hand-outs one thread may have open at once; a Lock beyond that hands out
// nothing new.
constexpr int kThreadHandOuts = 32;

bool HandOutRoom();

enum class Take { Ready, Busy, SwapInFailed };

// Swaps the entry in if needed and takes its storage pointer, pinning a
// file-mapped entry into *ppPinned. Busy when another thread keeps the
// entry's lock (or the pins are full): nothing is taken.
Take TakeEntry(CZEMImageBuffer* entry, void** ppStorage, CZEMImageBuffer** ppPinned);

// A hand-out of gif that Lock returned true for (pinned may be null).
void NoteHandOut(const CZEMGifBuffer* gif, CZEMImageBuffer* pinned);

// At gif's Unlock, with its lock still held: ends this thread's latest
// hand-out of gif; a swap-out that waited for its pin runs now, without
// waiting for the entry's lock.
void EndHandOut(const CZEMGifBuffer* gif);

// The frame buffer is being destroyed: ends every hand-out of it.
void EndAllHandOuts(const CZEMGifBuffer* gif);

}  // namespace gif
}  // namespace kro
