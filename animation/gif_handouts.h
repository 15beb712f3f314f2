// What a frame buffer's Lock hands out, kept per thread until the Unlock
// that ends it, so that the Unlock can end the entry's hand-out (its
// storage stays mapped until then).
#pragma once

#include "CZEMGifBuffer.h"

namespace kro {
namespace gif {

// Hand-outs one thread may have open at once; a Lock beyond that hands out
// nothing new.
constexpr int kThreadHandOuts = 32;

bool HandOutRoom();

// A hand-out of gif that Lock returned true for (pinned may be null).
void NoteHandOut(const CZEMGifBuffer* gif, CZEMImageBuffer* pinned);

// At gif's Unlock, with its lock still held: ends this thread's latest
// hand-out of gif.
void EndHandOut(const CZEMGifBuffer* gif);

// The frame buffer is being destroyed: ends every hand-out of it.
void EndAllHandOuts(const CZEMGifBuffer* gif);

}  // namespace gif
}  // namespace kro
