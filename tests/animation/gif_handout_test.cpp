// What a frame buffer's Lock hands out stays mapped, and holds that entry's
// pixels, until the frame buffer's Unlock; and a frame buffer never waits
// for an entry that another thread holds locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../platform/posix/child_process.h"
#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "many_held.h"
#include "mapped_frames.h"
#include "platform/atomics.h"

using kro_test::FramePixel;
using kro_test::Hex;
using kro_test::HoldsFrame;

namespace {

constexpr size_t kFrameBytes = 64 * 16 * 4;

// Waits up to five seconds for flag; true when it was set.
bool SetWithin5s(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

class GifHandOutTest : public kro_test::MappedFramesTest {
protected:
    void SetUp() override {
        MappedFramesTest::SetUp();
        for (uint8_t marker : {0, 1, 2}) {
            frames.push_back(MappedFrame(marker));
            ASSERT_NE(frames.back(), nullptr);
        }
        baseline = kro_test::LiveObjects::Now();
    }
    void TearDown() override {
        for (kro::ImageBuffer* frame : frames)
            if (frame != nullptr) frame->Release();
        MappedFramesTest::TearDown();
    }
    std::vector<kro::ImageBuffer*> frames;
    kro_test::LiveObjects baseline{};
};

// Frame 0 handed out by a player; then another thread gives up its own
// reference to frame 0 (2 -> 1), which swaps a frame out at once when
// nothing holds it.
TEST_F(GifHandOutTest, AnotherThreadsReleaseLeavesTheHandedOutFrameMapped) {
    kro::FrameBuffer* gif = Player(frames);
    ASSERT_NE(gif, nullptr);
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    ASSERT_EQ(storage, frames[0]->m_pMapView);
    kro_test::LogCapture log;
    kro_test::BoundedThread releaser([&] { EXPECT_EQ(frames[0]->Release(), 1); });
    releaser.Join("the releaser thread");
    frames[0] = nullptr;  // the list's reference is the last one

    ASSERT_EQ(gif->m_ppBufferList[0]->m_pMapView, storage) << "handed-out frame unmapped";
    EXPECT_TRUE(HoldsFrame(storage, 0, kFrameBytes));
    static_cast<uint8_t*>(storage)[5] = 0xA5;
    EXPECT_TRUE(log.Matching("[SwapOut]").empty());

    auto* frame0 = static_cast<kro::ImageBuffer*>(gif->m_ppBufferList[0]);
    gif->Unlock();
    EXPECT_EQ(log.Matching("[SwapOut][" + Hex(frame0) + "]").size(), 1u);
    EXPECT_TRUE(frame0->NeedsSwapIn());
    // The write made through the pointer handed out is in frame 0.
    void* again = frame0->GetStorage();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(again)[5], 0xA5);
    EXPECT_EQ(static_cast<uint8_t*>(again)[6], FramePixel(0, 6));
    EXPECT_EQ(gif->Release(), 0);
    EXPECT_EQ(kro_test::LiveObjects::Now().sections, baseline.sections - 1);  // frame 0 went with the list
}

// Frame 0 handed out by one hold; a second hold moves on to frame 1 and
// swaps frame 0 out. The second hold is another player sharing the frames,
// or the same player locked again on the same thread.
TEST_F(GifHandOutTest, ASecondHoldMovingOnLeavesTheFirstHoldsFrameMapped) {
    for (bool samePlayer : {false, true}) {
        SCOPED_TRACE(samePlayer ? "the same player again" : "another player");
        kro::FrameBuffer* first = Player(frames);
        kro::FrameBuffer* second = samePlayer ? first : Player(frames);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        void* storage0 = nullptr;
        void* storage1 = nullptr;
        int32_t w, h;
        ASSERT_TRUE(first->Lock(&storage0, &w, &h));
        if (!samePlayer) {
            void* shared = nullptr;
            ASSERT_TRUE(second->Lock(&shared, &w, &h));
            EXPECT_EQ(shared, storage0);
            second->Unlock();
        }
        kro_test::LogCapture log;
        second->m_dwFixedTime = 100;
        ASSERT_TRUE(second->Lock(&storage1, &w, &h));
        EXPECT_TRUE(HoldsFrame(storage1, 1, kFrameBytes));
        ASSERT_EQ(frames[0]->m_pMapView, storage0) << "frame 0 unmapped while handed out";
        EXPECT_NE(storage1, storage0);
        EXPECT_TRUE(HoldsFrame(storage0, 0, kFrameBytes));
        // The host's write through the first pointer lands in frame 0.
        static_cast<uint8_t*>(storage0)[9] = 0x3C;
        second->Unlock();
        EXPECT_NE(frames[0]->m_pMapView, nullptr);
        EXPECT_TRUE(log.Matching("[SwapOut][" + Hex(frames[0]) + "]").empty());
        first->Unlock();
        // Only now is frame 0 swapped out, once.
        EXPECT_EQ(log.Matching("[SwapOut][" + Hex(frames[0]) + "]").size(), 1u);
        EXPECT_TRUE(frames[0]->NeedsSwapIn());

        auto* bytes0 = static_cast<uint8_t*>(frames[0]->GetStorage());
        auto* bytes1 = static_cast<uint8_t*>(frames[1]->GetStorage());
        ASSERT_NE(bytes0, nullptr);
        ASSERT_NE(bytes1, nullptr);
        EXPECT_EQ(bytes0[9], 0x3C);
        EXPECT_TRUE(HoldsFrame(bytes1, 1, kFrameBytes)) << "a write landed in frame 1";
        bytes0[9] = FramePixel(0, 9);
        if (!samePlayer) {
            EXPECT_EQ(second->Release(), 0);
        }
        EXPECT_EQ(first->Release(), 0);
    }
}

// One thread keeps a thousand frame buffers locked at once: every Lock with
// a frame due hands it out, and the frame they share stays mapped until the
// last of their Unlocks.
TEST_F(GifHandOutTest, AThousandFrameBuffersLockedOnOneThreadAllHandOut) {
    constexpr int kPlayers = kro_test::kManyHeld;
    std::vector<kro::FrameBuffer*> players;
    void* storage = nullptr;
    int32_t w, h;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(Player(frames));
        ASSERT_NE(players.back(), nullptr);
    }
    for (int i = 0; i < kPlayers; ++i) {
        storage = nullptr;
        ASSERT_TRUE(players[i]->Lock(&storage, &w, &h)) << i;
        ASSERT_TRUE(HoldsFrame(storage, 0, kFrameBytes)) << i;
    }
    EXPECT_FALSE(frames[0]->SwapOut()) << "handed out, so it waits";
    for (int i = 0; i + 1 < kPlayers; ++i) {
        players[i]->Unlock();
        ASSERT_NE(frames[0]->m_pMapView, nullptr) << "unmapped under player " << i + 1;
    }
    players.back()->Unlock();
    EXPECT_TRUE(frames[0]->NeedsSwapIn()) << "the last Unlock makes the swap-out";
    for (kro::FrameBuffer* player : players) EXPECT_EQ(player->Release(), 0);
}

// An editor releases a frame 2 -> 1 while a player has it handed out, then
// owns it again and takes its storage: the swap-out the Release asked for is
// stale by the player's Unlock, which leaves the editor's pointer mapped.
TEST_F(GifHandOutTest, APlayersUnlockDropsAStaleSwapOut) {
    kro::FrameBuffer* gif = Player(frames);
    ASSERT_NE(gif, nullptr);
    CZEMImageBuffer* frame = frames[0];
    ASSERT_EQ(frame->AddRef(), 3);  // the test's, the list's and the editor's
    ASSERT_EQ(frame->Release(), 2);
    void* storage = nullptr;
    int32_t w, h;
    std::atomic<bool> handedOut{false}, edited{false};
    kro_test::BoundedThread player([&] {
        ASSERT_TRUE(gif->Lock(&storage, &w, &h));
        handedOut.store(true);
        while (!edited.load()) std::this_thread::yield();
        gif->Unlock();
    });
    ASSERT_TRUE(SetWithin5s(handedOut));
    uint8_t* pixels = nullptr;
    kro_test::BoundedThread editor([&] {
        // The test's reference stands in for the list's here: 2 -> 1 -> 2.
        EXPECT_EQ(frames[0]->Release(), 1);
        EXPECT_EQ(frames[0]->AddRef(), 2);
        pixels = static_cast<uint8_t*>(frames[0]->GetStorage());
    });
    editor.Join("the editor thread");
    edited.store(true);
    player.Join("the player thread");
    ASSERT_NE(pixels, nullptr);
    ASSERT_NE(frame->m_pMapView, nullptr) << "unmapped at two references";
    EXPECT_TRUE(HoldsFrame(pixels, 0, kFrameBytes));
    pixels[1] = FramePixel(0, 1);
    EXPECT_EQ(gif->Release(), 0);
}

// The last reference to a frame goes while a player has it handed out: the
// frame lives, mapped, until the player's Unlock ends it.
TEST_F(GifHandOutTest, AFrameReleasedWhileHandedOutEndsAtTheUnlock) {
    kro::ImageBuffer* frame = MappedFrame(7);
    ASSERT_NE(frame, nullptr);
    kro::FrameBuffer* gif = Player({frame}, false);
    ASSERT_NE(gif, nullptr);
    void* storage = nullptr;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    const std::string dtor = "[  dtor  ] m_lRefCount=-01, " + Hex(frame);
    kro_test::LogCapture log;
    EXPECT_EQ(frame->Release(), 0);
    EXPECT_TRUE(log.Matching(dtor).empty()) << "destroyed under the player";
    EXPECT_TRUE(HoldsFrame(storage, 7, kFrameBytes));
    gif->Unlock();
    EXPECT_EQ(log.Matching(dtor).size(), 1u);
    EXPECT_EQ(gif->Release(), 0);
}

// One frame buffer locked a thousand times over, a new frame due at each
// Lock: a thousand entries handed out at once, each mapped until the Unlock
// that ends its hand-out, when the swap-out its successor asked for is made.
TEST_F(GifHandOutTest, AThousandEntriesHandedOutAtOnce) {
    constexpr int kEntries = 1000;
    std::vector<kro::ImageBuffer*> many;
    for (int i = 0; i < kEntries; ++i) {
        many.push_back(MappedFrame(static_cast<uint8_t>(i), 4, 4));
        ASSERT_NE(many.back(), nullptr) << i;
    }
    kro::FrameBuffer* gif = Player(many, false);
    ASSERT_NE(gif, nullptr);
    constexpr size_t kSmallBytes = 4 * 4 * 4;
    for (int i = 0; i < kEntries; ++i) {
        gif->m_dwFixedTime = static_cast<uint32_t>(i) * 100;
        void* storage = nullptr;
        int32_t w, h;
        ASSERT_TRUE(gif->Lock(&storage, &w, &h)) << i;
        ASSERT_TRUE(HoldsFrame(storage, static_cast<uint8_t>(i), kSmallBytes)) << i;
    }
    for (int i = 0; i < kEntries; ++i) ASSERT_NE(many[i]->m_pMapView, nullptr) << i;
    for (int i = kEntries - 1; i >= 0; --i) {
        gif->Unlock();
        // The entry shown last stays; each one it moved past goes at its Unlock.
        if (i + 1 < kEntries) {
            ASSERT_EQ(many[i]->m_pMapView, nullptr) << i;
        }
        if (i > 0) {
            ASSERT_NE(many[i - 1]->m_pMapView, nullptr) << i - 1;
        }
    }
    EXPECT_NE(many.back()->m_pMapView, nullptr);
    EXPECT_EQ(gif->Release(), 0);
    for (kro::ImageBuffer* frame : many) EXPECT_EQ(frame->Release(), 0);
}

// An editing thread holds one frame locked while the player moves on: the
// player's Lock neither waits for it nor deadlocks with the editor's call
// into the frame buffer. The held frame is the one the player leaves (its
// swap-out comes at the editor's Unlock) or the one that is due (the player
// hands out nothing new until the editor is done).
struct EditedFrame {
    const char* what;
    int index;
    bool handsOut;
};

void PrintTo(const EditedFrame& c, std::ostream* os) { *os << c.what; }

class GifEditedFrameTest : public GifHandOutTest, public ::testing::WithParamInterface<EditedFrame> {};

TEST_P(GifEditedFrameTest, PlayerNeverWaitsForTheEditor) {
    const EditedFrame& c = GetParam();
    kro::FrameBuffer* gif = Player(frames);
    ASSERT_NE(gif, nullptr);
    void* storage = nullptr;
    int32_t w, h;
    ASSERT_TRUE(gif->Lock(&storage, &w, &h));
    gif->Unlock();
    kro::ImageBuffer* edited = frames[c.index];

    std::atomic<bool> editing{false}, callIn{false}, abandon{false}, editorDone{false};
    IImageBuffer* fetched = nullptr;
    kro_test::LogCapture log;
    kro_test::BoundedThread editor([&] {
        void* s;
        int32_t ew, eh;
        ASSERT_TRUE(edited->Lock(&s, &ew, &eh));
        editing.store(true);
        while (!callIn.load() && !abandon.load()) std::this_thread::yield();
        if (callIn.load()) fetched = gif->GetBuffer(1, false);
        edited->Unlock();
        editorDone.store(true);
    });
    ASSERT_TRUE(SetWithin5s(editing));

    std::atomic<bool> lockReturned{false};
    bool locked = false, holdsFrame1 = false;
    gif->m_dwFixedTime = 100;
    kro_test::BoundedThread player([&] {
        locked = gif->Lock(&storage, &w, &h);
        lockReturned.store(true);
        if (!locked) return;
        holdsFrame1 = HoldsFrame(storage, 1, kFrameBytes);
        gif->Unlock();  // on the thread that locked it
    });
    const bool returned = SetWithin5s(lockReturned);
    EXPECT_TRUE(returned) << "the player waited for the editor's frame";
    if (!returned) abandon.store(true);  // let the blocked player go
    player.Join("the player thread");
    EXPECT_EQ(locked, c.handsOut);
    if (locked) {
        EXPECT_TRUE(holdsFrame1);
    } else {
        EXPECT_EQ(gif->m_nCurIndex, 0) << "the position moved without a hand-out";
        // Nothing moves: the frame shown last stays mapped.
        EXPECT_NE(frames[0]->m_pMapView, nullptr) << "a busy Lock swapped the shown frame out";
        EXPECT_TRUE(log.Matching("[SwapOut][" + Hex(frames[0]) + "]").empty());
    }
    callIn.store(true);
    EXPECT_TRUE(SetWithin5s(editorDone)) << "the editor's call into the frame buffer hung";
    editor.Join("the editor thread");
    EXPECT_EQ(fetched, returned ? frames[1] : nullptr);

    if (c.handsOut) {
        // The frame the player left was swapped out when the editor was done.
        EXPECT_EQ(log.Matching("[SwapOut][" + Hex(edited) + "]").size(), 1u);
        EXPECT_TRUE(edited->NeedsSwapIn());
    } else {
        ASSERT_TRUE(gif->Lock(&storage, &w, &h));
        EXPECT_TRUE(HoldsFrame(storage, 1, kFrameBytes));
        EXPECT_EQ(gif->m_nCurIndex, 1);
        gif->Unlock();
    }
    EXPECT_EQ(gif->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(Held, GifEditedFrameTest,
                         ::testing::Values(EditedFrame{"LeftFrame", 0, true},
                                           EditedFrame{"DueFrame", 1, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// One player has frame 0 handed out while another moves off it: the
// second player's swap-out waits for the first one's Unlock. When the host
// takes the frame's storage meanwhile, that swap-out is stale and dropped:
// the frame stays mapped, what the host was given stays valid. Without it
// the Unlock makes the swap-out.
enum class Retake { None, GetStorage, Lock, CopyImageData, DumpToFile, DumpPixels };

struct Retaken {
    const char* what;
    Retake retake;
};

void PrintTo(const Retaken& c, std::ostream* os) { *os << c.what; }

class GifRetakenFrameTest : public GifHandOutTest, public ::testing::WithParamInterface<Retaken> {};

TEST_P(GifRetakenFrameTest, SwapOutAskedBeforeTheHostTookTheFrameIsDropped) {
    const Retake retake = GetParam().retake;
    CZEMGifBuffer* first = Player(frames);
    CZEMGifBuffer* second = Player(frames);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    CZEMImageBuffer* frame = frames[0];
    void* storage = nullptr;
    int32_t w, h;
    ASSERT_TRUE(first->Lock(&storage, &w, &h));
    ASSERT_TRUE(second->Lock(&storage, &w, &h));
    second->Unlock();
    second->m_dwFixedTime = 100;
    ASSERT_TRUE(second->Lock(&storage, &w, &h));  // off frame 0, held by the first
    second->Unlock();
    ASSERT_NE(frame->m_pMapView, nullptr);

    uint8_t* taken = nullptr;
    std::vector<uint8_t> copied(kFrameBytes);
    IImageBuffer* handle = frame;
    const std::string path = ::testing::TempDir() + "kro-retaken-" + GetParam().what + ".bmp";
    switch (retake) {
        case Retake::None: break;
        case Retake::GetStorage: taken = static_cast<uint8_t*>(frame->GetStorage()); break;
        case Retake::Lock:
            ASSERT_TRUE(frame->Lock(&storage, &w, &h));
            frame->Unlock();
            break;
        case Retake::CopyImageData:
            ASSERT_EQ(allocator->CopyImageData(&handle, copied.data(), 0, kFrameBytes, true), KRO_S_OK);
            break;
        case Retake::DumpToFile: ASSERT_TRUE(frame->DumpToFile(path.c_str())); break;
        case Retake::DumpPixels: frame->DumpPixels(); break;
    }
    first->Unlock();
    if (retake == Retake::None) {
        EXPECT_EQ(frame->m_pMapView, nullptr) << "the swap-out waited for was not made";
    } else {
        ASSERT_NE(frame->m_pMapView, nullptr) << "a stale swap-out unmapped the frame";
        if (taken != nullptr) {
            EXPECT_EQ(static_cast<void*>(taken), frame->m_pMapView);
            EXPECT_TRUE(HoldsFrame(taken, 0, kFrameBytes));
        }
    }
    std::remove(path.c_str());
    EXPECT_EQ(second->Release(), 0);
    EXPECT_EQ(first->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Retakes, GifRetakenFrameTest,
    ::testing::Values(Retaken{"None", Retake::None}, Retaken{"GetStorage", Retake::GetStorage},
                      Retaken{"Lock", Retake::Lock}, Retaken{"CopyImageData", Retake::CopyImageData},
                      Retaken{"DumpToFile", Retake::DumpToFile}, Retaken{"DumpPixels", Retake::DumpPixels}),
    [](const auto& info) { return std::string(info.param.what); });

// A frame buffer asks for a frame's swap-out while another thread copies
// out of the frame: the swap-out waits for the copy and is made when the
// copy ends. The host then takes the frame's storage, locks and unlocks it:
// the pointer it was given stays mapped (no swap-out asked before it was
// handed out is made afterwards). Round after round for a second, in a
// child, since a stale swap-out ends the process; frames of 12 MB make the
// copies long. Each way a frame buffer asks:
enum class Asker {
    Move,              // its Lock moves off the frame
    StoreWithSwapOut,  // SetBufferList with bSwapOut
    ListRelease,       // SetBufferList replacing it with bRelease, 2 -> 1
};

struct CopyDeferral {
    const char* what;
    Asker asker;
};

void PrintTo(const CopyDeferral& c, std::ostream* os) { *os << c.what; }

class GifCopyDeferralTest : public GifHandOutTest, public ::testing::WithParamInterface<CopyDeferral> {};

TEST_P(GifCopyDeferralTest, SwapOutLeftForACopyNeverUnmapsWhatTheHostTookSince) {
    constexpr int32_t kW = 2000, kH = 1500;
    constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 4;
    const Asker asker = GetParam().asker;
    const auto scenario = [&] {
        std::vector<kro::ImageBuffer*> big;
        for (uint8_t marker : {3, 4}) {
            big.push_back(MappedFrame(marker, kW, kH));
            KRO_CHILD_CHECK(big.back() != nullptr, 1);
        }
        kro::FrameBuffer* made = Player(big);
        KRO_CHILD_CHECK(made != nullptr, 2);
        CZEMGifBuffer* player = made;  // the host's view: slots and members only
        CZEMImageBuffer* frame = big[0];
        auto show = [&](uint32_t time) {
            player->m_dwFixedTime = time;
            void* storage = nullptr;
            int32_t w, h;
            KRO_CHILD_CHECK(player->Lock(&storage, &w, &h), 3);
            player->Unlock();
        };
        auto within5s = [](const auto& done) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            return done();
        };

        // One copy of the whole frame per round, on another thread.
        std::atomic<int> go{0}, copying{0}, copied{0};
        std::thread copier([&] {
            std::vector<uint8_t> host(kBytes);
            IImageBuffer* handle = frame;
            for (int round = 1;; ++round) {
                if (!within5s([&] { return go.load() >= round || go.load() < 0; }) || go.load() < 0) return;
                copying.store(round);
                allocator->CopyImageData(&handle, host.data(), 0, kBytes, true);
                copied.store(round);
            }
        });
        const std::string swapOut = "[SwapOut][" + Hex(frame) + "]";
        // A second of rounds, and on until one ask came during a copy, for
        // ten seconds at most (a loaded machine may land many after a copy).
        const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int deferred = 0;
        for (int round = 1; std::chrono::steady_clock::now() < (deferred > 0 ? second : deadline); ++round) {
            // Mapped before the copy begins, so that the ask finds a view.
            if (asker == Asker::Move) show(0);
            KRO_CHILD_CHECK(frame->GetStorage() != nullptr, 15);
            go.store(round);
            KRO_CHILD_CHECK(within5s([&] { return copying.load() == round; }), 4);
            std::this_thread::sleep_for(std::chrono::microseconds(100 + 200 * (round % 4)));
            kro_test::LogCapture log;
            switch (asker) {
                case Asker::Move: show(100); break;
                case Asker::StoreWithSwapOut:
                    KRO_CHILD_CHECK(player->SetBufferList(0, frame, false, true, false), 13);
                    break;
                case Asker::ListRelease:
                    KRO_CHILD_CHECK(player->SetBufferList(0, big[1], true, false, true), 13);
                    break;
            }
            const bool madeAtOnce = !log.Matching(swapOut).empty();
            KRO_CHILD_CHECK(within5s([&] { return copied.load() == round; }), 5);
            if (!madeAtOnce) {
                ++deferred;
                KRO_CHILD_CHECK(kro::LoadRelaxed(&big[0]->m_pMapView) == nullptr, 6);
            }
            auto* pixels = static_cast<uint8_t*>(frame->GetStorage());
            KRO_CHILD_CHECK(pixels != nullptr, 7);
            void* storage = nullptr;
            int32_t w, h;
            KRO_CHILD_CHECK(frame->Lock(&storage, &w, &h), 8);
            frame->Unlock();
            KRO_CHILD_CHECK(pixels[0] == FramePixel(3, 0) && pixels[kBytes - 1] == FramePixel(3, kBytes - 1),
                            9);
            if (asker == Asker::ListRelease)
                KRO_CHILD_CHECK(player->SetBufferList(0, frame, true, false, true), 14);
        }
        go.store(-1);
        copier.join();
        KRO_CHILD_CHECK(deferred > 0, 10);
        KRO_CHILD_CHECK(player->Release() == 0, 11);
        for (kro::ImageBuffer* f : big) KRO_CHILD_CHECK(f->Release() == 0, 12);
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Askers, GifCopyDeferralTest,
                         ::testing::Values(CopyDeferral{"Move", Asker::Move},
                                           CopyDeferral{"StoreWithSwapOut", Asker::StoreWithSwapOut},
                                           CopyDeferral{"ListRelease", Asker::ListRelease}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
