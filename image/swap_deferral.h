// Swap-outs that must wait: storage handed out by a Lock stays mapped until
// its Unlock. The shared class layouts have no room for bookkeeping, so it
// lives here:
// - per thread, the file-mapped buffers this thread holds between Lock and
//   Unlock, with their depth (kThreadRecords of them; holds beyond that are
//   counted, and while any such hold is open every swap-out this thread asks
//   for on a buffer it has no record of waits too);
// - process-wide, a small table of buffers that frame buffers have handed
//   out (pinned, until the frame buffer's Unlock) or whose swap-out is
//   pending (kTableSlots of them; a pin that finds no slot is refused, a
//   pending swap-out that finds none is dropped and the buffer stays mapped).
// A deferred swap-out runs at the holder's last Unlock or the last unpin.
// All of it is plain data, constant-initialised: nothing runs at load or
// unload.
#pragma once

#include <cstdint>

#include "KroPlatformTypes.h"

class CZEMImageBuffer;

namespace kro {
namespace swap {

constexpr int kThreadRecords = 32;
constexpr int kTableSlots = 256;

// Lock and Unlock of a file-mapped buffer on this thread, under its m_cs.
void NoteLocked(const CZEMImageBuffer* buffer);
// True when this Unlock ends this thread's hold and a swap-out waits for it.
bool NoteUnlockedTakePending(CZEMImageBuffer* buffer);

// A frame buffer's hand-out of a file-mapped entry, pinned under the
// entry's lock; false when the table is full.
bool Pin(CZEMImageBuffer* buffer);
// True when this was the last pin and a swap-out waits for it (taken).
bool UnpinTakePending(CZEMImageBuffer* buffer);

// SwapOut's gate: takes buffer's lock (without waiting inside a NoWait
// scope) and returns true when the swap-out may run now; otherwise records
// it as pending and returns false without the lock.
bool EnterForSwapOut(CZEMImageBuffer* buffer);

// The buffer is being destroyed: forget every record of it.
void Forget(CZEMImageBuffer* buffer);

// Takes a lock without waiting, retrying briefly for holders that are in a
// short operation; false when it stays taken.
bool TryEnterBriefly(KroCriticalSection* pLock);

// While one lives on a thread, swap-outs it asks for never wait for a
// buffer's lock: a frame buffer holds its own lock and must not wait for an
// entry's (an entry's holder may be waiting for the frame buffer).
class NoWait {
public:
    NoWait();
    ~NoWait();
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;
};

}  // namespace swap
}  // namespace kro
