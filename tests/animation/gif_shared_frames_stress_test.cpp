// Two players sharing file-mapped frames, an editor that locks frames and
// calls into a player meanwhile, and a thread that takes and drops
// references to the frames and copies their pixels out, all at once. Every
// hand-out must hold its own frame's pixels; at the end every frame holds
// exactly what was written into it, and nothing is left behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "animation/frame_buffer.h"
#include "bounded_stress.h"
#include "diagnostics/log_state.h"
#include "image/image_buffer.h"
#include "mapped_frames.h"
#include "platform/atomics.h"

using kro_test::FramePixel;

namespace {

constexpr int kFrames = 6;
constexpr int32_t kW = 64, kH = 16;
constexpr size_t kRow = kW * 4;
constexpr size_t kBytes = kRow * kH;
// Rows 0 and 1 are the players', row 2 the editor's; the rest is never
// written after creation.
constexpr size_t kFixedFrom = 3 * kRow;

uint8_t PlayerByte(int frame, int player) { return static_cast<uint8_t>(frame + 1 + player * 16); }

bool FixedRowsHold(const uint8_t* bytes, int frame) {
    for (size_t i = kFixedFrom; i < kBytes; ++i)
        if (bytes[i] != FramePixel(static_cast<uint8_t>(frame), i)) return false;
    return true;
}

class GifSharedFramesStressTest : public kro_test::MappedFramesTest {};

TEST_F(GifSharedFramesStressTest, TwoPlayersAnEditorAndAReleaser) {
    const auto before = kro_test::LiveObjects::Now();
    std::vector<kro::ImageBuffer*> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(MappedFrame(static_cast<uint8_t>(i), kW, kH));
        ASSERT_NE(frames.back(), nullptr);
    }
    // The lists hold no references: the frames stay at one, so every
    // Release of the releaser asks for a swap-out.
    std::array<kro::FrameBuffer*, 2> players = {Player(frames, false), Player(frames, false)};
    for (kro::FrameBuffer* player : players) {
        ASSERT_NE(player, nullptr);
        ASSERT_EQ(player->GetBufferCount(), kFrames);
    }
    kro::AtomicStore(&kro::g_LogState.m_bDumpMsg, false);  // the log would be the bottleneck

    std::array<int, 2> handOuts = {0, 0}, wrongPixels = {0, 0}, nullHandOuts = {0, 0};
    std::array<bool, 2 * kFrames> written{};
    std::array<uint32_t, kFrames> edits{};
    int editorFaults = 0, copyFaults = 0;
    constexpr int kEditor = 2, kReleaser = 3;
    const auto rounds =
        kro_test::RunStress(4, {200000, std::chrono::milliseconds(500)}, [&](int worker, int round) {
            if (worker < 2) {
                // A player: its own pace, a step of 37 or 61 ms per call.
                kro::FrameBuffer* gif = players[worker];
                gif->m_dwFixedTime = static_cast<uint32_t>(round) * (worker == 0 ? 37u : 61u);
                void* storage = nullptr;
                int32_t w = 0, h = 0;
                if (!gif->Lock(&storage, &w, &h)) return;
                const int frame = gif->m_nCurIndex;
                auto* bytes = static_cast<uint8_t*>(storage);
                if (bytes == nullptr || w != kW || h != kH) {
                    ++nullHandOuts[worker];
                } else {
                    ++handOuts[worker];
                    if (!FixedRowsHold(bytes, frame)) ++wrongPixels[worker];
                    std::memset(bytes + worker * kRow, PlayerByte(frame, worker), kRow);
                    written[static_cast<size_t>(frame * 2 + worker)] = true;
                }
                gif->Unlock();
            } else if (worker == kEditor) {
                // Locks a frame, edits it, and asks a player for a frame
                // before it lets go.
                const int frame = round % kFrames;
                void* storage = nullptr;
                int32_t w, h;
                if (!frames[frame]->Lock(&storage, &w, &h)) {
                    ++editorFaults;
                    return;
                }
                auto* bytes = static_cast<uint8_t*>(storage);
                if (!FixedRowsHold(bytes, frame)) ++editorFaults;
                const uint32_t count = ++edits[static_cast<size_t>(frame)];
                std::memcpy(bytes + 2 * kRow, &count, sizeof(count));
                if (players[round & 1]->GetBuffer(frame, false) != frames[frame]) ++editorFaults;
                frames[frame]->Unlock();
            } else {
                // A reference taken and dropped (one left: a swap-out is
                // asked for), and the fixed rows copied out.
                kro::ImageBuffer* frame = frames[round % kFrames];
                frame->AddRef();
                frame->Release();
                if (round % 4 != 0) return;
                std::vector<uint8_t> host(kBytes - kFixedFrom);
                IImageBuffer* handle = frame;
                if (allocator->CopyImageData(&handle, host.data(), static_cast<int32_t>(kFixedFrom),
                                             host.size(), true) != KRO_S_OK) {
                    ++copyFaults;
                    return;
                }
                for (size_t i = 0; i < host.size(); ++i)
                    if (host[i] != FramePixel(static_cast<uint8_t>(round % kFrames), kFixedFrom + i)) {
                        ++copyFaults;
                        break;
                    }
            }
        });
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE("player " + std::to_string(p));
        EXPECT_GT(handOuts[p], 0);
        EXPECT_EQ(wrongPixels[p], 0) << "a hand-out held another frame's pixels";
        EXPECT_EQ(nullHandOuts[p], 0);
    }
    std::printf("hand-outs %d and %d, edits %d, releases %d\n", handOuts[0], handOuts[1], rounds[kEditor],
                rounds[kReleaser]);
    EXPECT_GT(rounds[kEditor], 0);
    EXPECT_GT(rounds[kReleaser], 0);
    EXPECT_EQ(editorFaults, 0);
    EXPECT_EQ(copyFaults, 0);

    for (kro::FrameBuffer* player : players) EXPECT_EQ(player->Release(), 0);
    // Every frame holds exactly what was written into it.
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const auto* bytes = static_cast<const uint8_t*>(frames[frame]->GetStorage());
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(FixedRowsHold(bytes, frame));
        for (int p = 0; p < 2; ++p) {
            const bool wrote = written[static_cast<size_t>(frame * 2 + p)];
            for (size_t i = p * kRow; i < (p + 1) * kRow; ++i)
                ASSERT_EQ(bytes[i], wrote ? PlayerByte(frame, p) : FramePixel(static_cast<uint8_t>(frame), i))
                    << "player " << p << ", byte " << i;
        }
        uint32_t count = 0;
        std::memcpy(&count, bytes + 2 * kRow, sizeof(count));
        if (edits[static_cast<size_t>(frame)] > 0) {
            EXPECT_EQ(count, edits[static_cast<size_t>(frame)]);
        }
        EXPECT_EQ(frames[frame]->Release(), 0);
    }
    EXPECT_EQ(kro_test::LiveObjects::Now(), before);
}

}  // namespace
