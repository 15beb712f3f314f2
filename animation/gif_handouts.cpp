// Hand-outs of frame buffers' entries, per thread.
#include "animation/gif_handouts.h"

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

void NoteHandOut(const CZEMGifBuffer* gif, CZEMImageBuffer* pinned) {
    if (t_handOutCount < kThreadHandOuts) t_handOuts[t_handOutCount++] = HandOut{gif, pinned};
}

void EndHandOut(const CZEMGifBuffer* gif) {
    CZEMImageBuffer* pinned = nullptr;
    if (PopLatest(gif, &pinned) && pinned != nullptr) pinned->EndHandOut();
}

void EndAllHandOuts(const CZEMGifBuffer* gif) {
    CZEMImageBuffer* pinned = nullptr;
    while (PopLatest(gif, &pinned))
        if (pinned != nullptr) pinned->EndHandOut();
}

}  // namespace gif
}  // namespace kro
