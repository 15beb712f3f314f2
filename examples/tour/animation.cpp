// Section 4: an animated frame buffer of file-mapped frames, played on the
// real clock. Its Lock hands out the frame that is due and answers false
// while the due frame has not changed; it swaps the previous frame out and
// the due one in, so about one frame is mapped however long the animation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "report.h"
#include "tour.h"

namespace tour {
namespace {

using Clock = std::chrono::steady_clock;

int MappedFrames(const std::vector<CZEMImageBuffer*>& frames) {
    int mapped = 0;
    for (CZEMImageBuffer* frame : frames) mapped += frame->m_pMapView != nullptr;
    return mapped;
}

}  // namespace

void Animation(Tour& tour) {
    const Options& o = tour.options;
    const int32_t width = std::max(16, o.width / 5), height = std::max(16, o.height / 5);
    Heading(4, "An animation of file-mapped frames on the real clock");
    Say(std::to_string(o.frames) + " frames of " + std::to_string(width) + " x " + std::to_string(height) +
        " x 4, each in a section of its own, are stored with SetBufferList(index, frame, bRelease false, "
        "bSwapOut true, bAddRef false): the list takes over the host's reference and the frame is swapped "
        "out at once. The host sets m_bAnimate to true and leaves m_dwFixedTime at 0xFFFFFFFF, which means "
        "the system's millisecond clock; the frame due is (clock / delay) mod count. Lock answering false "
        "means no change: the host keeps what it drew last.");
    IImageBuffer* buffer = nullptr;
    if (tour.allocator->CreateGifBuffer(&buffer) != KRO_S_OK) {
        tour.Expect(false, "CreateGifBuffer");
        return;
    }
    auto* gif = static_cast<CZEMGifBuffer*>(buffer);
    tour.Expect(gif->InitBufferList(o.frames, o.frames), "InitBufferList");
    tour.Expect(gif->SetDelayTime(o.delay), "SetDelayTime");
    std::vector<CZEMImageBuffer*> frames;
    for (int i = 0; i < o.frames; ++i) {
        IImageBuffer* frame = nullptr;
        if (tour.allocator->CreateFileMappingImageBuffer(&frame, width, height, 4, Contiguous) != KRO_S_OK) {
            tour.Expect(false, "creating frame " + std::to_string(i));
            break;
        }
        void* pixels = nullptr;
        int32_t w = 0, h = 0;
        if (frame->Lock(&pixels, &w, &h)) {
            // Blue byte = frame number (how the tour recognises it), the rest a colour of its own.
            const uint8_t pixel[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - 20 * i),
                                      static_cast<uint8_t>(40 * i), 255};
            auto* p = static_cast<uint8_t*>(pixels);
            for (size_t k = 0; k < static_cast<size_t>(w) * h; ++k) std::memcpy(p + 4 * k, pixel, 4);
            frame->Unlock();
        }
        gif->SetBufferList(i, frame, false, true, false);
        frames.push_back(static_cast<CZEMImageBuffer*>(frame));
    }
    gif->SetReleaseBuffer(true);  // destroying the animation releases the frames
    std::printf("  stored: %d frames, %d mapped; delay %d ms; m_dwFixedTime 0x%08X\n\n",
                static_cast<int>(frames.size()), MappedFrames(frames), gif->m_nDelayTime,
                static_cast<unsigned>(gif->m_dwFixedTime));
    tour.Expect(MappedFrames(frames) == 0, "frames are swapped out when stored");

    gif->m_bAnimate = true;
    std::printf("  %9s | Lock | handed out | %-14s | %-11s | frames mapped\n", "time", "storage", "size");
    std::printf("  ----------+------+------------+----------------+-------------+--------------\n");
    const auto start = Clock::now();
    const double duration = o.seconds * 1000.0;
    int handed = 0, unchanged = 0;
    while (MillisecondsSince(start) < duration) {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        if (!gif->Lock(&storage, &w, &h)) {
            ++unchanged;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const double t = MillisecondsSince(start);
        const int index = storage != nullptr ? *static_cast<uint8_t*>(storage) : -1;
        const int mapped = MappedFrames(frames);
        gif->Unlock();
        ++handed;
        tour.Expect(storage != nullptr && index >= 0 && index < o.frames && w == width && h == height,
                    "the animation hands out a frame of its own");
        tour.Expect(mapped == 1, "one frame mapped while it is shown");
        const std::string size = std::to_string(w) + " x " + std::to_string(h);
        std::printf("  %7.3f s | true | frame %-4d | %-14s | %-11s | %d of %d\n", t / 1000.0, index,
                    Address(storage).c_str(), size.c_str(), mapped, static_cast<int>(frames.size()));
    }
    std::printf("  %d frames handed out in %.1f s; %d Lock calls answered false (no change)\n", handed,
                o.seconds, unchanged);
    // Scheduling may delay a poll, never the clock: a run of three delays shows at least two frames.
    if (duration >= 3.0 * o.delay) tour.Expect(handed >= 2, "the frames follow the clock");
    buffer->Release();
}

}  // namespace tour
