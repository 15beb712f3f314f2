// Hand-outs of frame buffers' entries, per thread.
#include "gif_handouts.h"

#include "../image/swap_deferral.h"
#include "../platform/os.h"

namespace kro {
namespace gif {
namespace {

struct HandOut {
    const CZEMGifBuffer* gif;
    CZEMImageBuffer* pinned;
};
// Only this thread reads or writes them.
thread_local HandOut t_handOuts[kThreadHandOuts];
thread_local int32_t t_handOutCount;

// Removes the latest hand-out of gif; false when there is none.
bool PopLatest(const CZEMGifBuffer* gif, CZEMImageBuffer** ppPinned) {
    for (int i = t_handOutCount - 1; i >= 0; --i) {
        if (t_handOuts[i].gif != gif) continue;
        *ppPinned = t_handOuts[i].pinned;
        for (int j = i + 1; j < t_handOutCount; ++j) t_handOuts[j - 1] = t_handOuts[j];
        --t_handOutCount;
        return true;
    }
    return false;
}

}  // namespace

bool HandOutRoom() { return t_handOutCount < kThreadHandOuts; }

Take TakeEntry(CZEMImageBuffer* entry, void** ppStorage, CZEMImageBuffer** ppPinned) {
    *ppStorage = nullptr;
    *ppPinned = nullptr;
    if (!swap::TryEnterBriefly(&entry->m_cs)) return Take::Busy;
    Take result = Take::Ready;
    if (entry->NeedsSwapIn() && !entry->SwapIn()) {
        result = Take::SwapInFailed;
    } else if (entry->m_hFileMapping != nullptr && !swap::Pin(entry)) {
        result = Take::Busy;
    } else {
        *ppStorage = entry->GetStorage();
        if (entry->m_hFileMapping != nullptr) *ppPinned = entry;
    }
    os::LeaveLock(&entry->m_cs);
    return result;
}

void NoteHandOut(const CZEMGifBuffer* gif, CZEMImageBuffer* pinned) {
    if (t_handOutCount < kThreadHandOuts) t_handOuts[t_handOutCount++] = HandOut{gif, pinned};
}

void EndHandOut(const CZEMGifBuffer* gif) {
    CZEMImageBuffer* pinned = nullptr;
    if (!PopLatest(gif, &pinned) || pinned == nullptr) return;
    if (swap::UnpinTakePending(pinned)) {
        swap::NoWait noWait;
        pinned->SwapOut();
    }
}

void EndAllHandOuts(const CZEMGifBuffer* gif) {
    for (int i = 0; i < t_handOutCount; ++i)
        if (t_handOuts[i].gif == gif) {
            EndHandOut(gif);
            i = -1;
        }
}

}  // namespace gif
}  // namespace kro
