// Stress: threads sharing what a host shares between threads, each test
// bounded in rounds and in time (a few seconds under the sanitizers), every
// image checked byte for byte at the end. Run under the tsan and asan
// presets, these find races, lost or misplaced pixels and use after free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "animation/frame_buffer.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "platform/atomics.h"
#include "platform/os.h"
#include "tests/image/kinds_fixture.h"
#include "trace_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds run until either their count or the time is used up.
class Budget {
public:
    Budget(int nRounds, std::chrono::milliseconds time) : m_rounds(nRounds), m_end(Clock::now() + time) {}
    bool Next(int round) const { return round < m_rounds && Clock::now() < m_end; }

private:
    int m_rounds;
    Clock::time_point m_end;
};

const std::chrono::milliseconds kTime(1500);

void RunThreads(int n, const std::function<void(int)>& body) {
    std::vector<kro_test::BoundedThread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
    kro_test::JoinAll(threads, "the threads");
}

class StressTest : public kro_test::KindsTest {
protected:
    IImageBuffer* Mapped(int32_t w, int32_t h, int32_t bpp, int32_t kind = Contiguous) {
        IImageBuffer* image = nullptr;
        EXPECT_EQ(allocator->CreateFileMappingImageBuffer(&image, w, h, bpp, kind), KRO_S_OK);
        return image;
    }
    std::vector<uint8_t> Read(IImageBuffer* image, size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_EQ(allocator->CopyImageData(&image, out.data(), 0, n, true), KRO_S_OK);
        return out;
    }
};

// Each thread owns some rows of every shared buffer and keeps writing them,
// by Lock and by CopyImageData, while the others take and drop references;
// every drop to one reference swaps a file-mapped contiguous buffer out.
// Nothing a thread wrote may be lost or land elsewhere.
TEST_F(StressTest, ThreadsShareFileMappedBuffers) {
    constexpr int kThreads = 4;
    constexpr int32_t kW = 64, kH = 8 * kThreads, kBpp = 4;
    constexpr size_t kRow = static_cast<size_t>(kW) * kBpp;
    std::vector<IImageBuffer*> images = {Mapped(kW, kH, kBpp), Mapped(kW, kH, kBpp, Chunked),
                                         Mapped(kW, kH, kBpp)};
    for (IImageBuffer* image : images) ASSERT_NE(image, nullptr);
    // The last value each thread wrote to each of its rows of each image.
    std::vector<std::vector<uint8_t>> last(images.size(), std::vector<uint8_t>(kH, 0));
    std::atomic<int> mismatches{0};
    const Budget budget(4000, kTime);

    RunThreads(kThreads, [&](int t) {
        for (int round = 0; budget.Next(round); ++round) {
            const size_t which = static_cast<size_t>(round + t) % images.size();
            IImageBuffer* image = images[which];
            const int32_t row = t * 8 + round % 8;
            const uint8_t value = static_cast<uint8_t>(round * 7 + t + 1);
            image->AddRef();
            if (round % 2 == 0) {
                void* storage = nullptr;
                int32_t w = 0, h = 0;
                ASSERT_TRUE(image->Lock(&storage, &w, &h));
                uint8_t* at = static_cast<kro::ImageBuffer*>(image)->m_nStorageKind == Chunked
                                  ? static_cast<uint8_t**>(storage)[row]
                                  : static_cast<uint8_t*>(storage) + row * kRow;
                if (at[0] != last[which][row]) mismatches.fetch_add(1);
                std::memset(at, value, kRow);
                image->Unlock();
            } else {
                std::vector<uint8_t> bytes(kRow);
                ASSERT_EQ(allocator->CopyImageData(&image, bytes.data(), static_cast<int32_t>(row * kRow),
                                                   kRow, true),
                          KRO_S_OK);
                if (bytes[0] != last[which][row] || bytes[kRow - 1] != last[which][row])
                    mismatches.fetch_add(1);
                std::memset(bytes.data(), value, kRow);
                ASSERT_EQ(allocator->CopyImageData(&image, bytes.data(), static_cast<int32_t>(row * kRow),
                                                   kRow, false),
                          KRO_S_OK);
            }
            last[which][row] = value;
            image->Release();  // often back to one reference: swapped out
        }
    });
    EXPECT_EQ(mismatches.load(), 0) << "rows read back with another value than last written";
    for (size_t i = 0; i < images.size(); ++i) {
        const std::vector<uint8_t> bytes = Read(images[i], kRow * kH);
        for (int32_t r = 0; r < kH; ++r)
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + r * kRow, bytes.begin() + (r + 1) * kRow),
                      std::vector<uint8_t>(kRow, last[i][r]))
                << "image " << i << " row " << r;
    }
    // The last two references go on two threads at once.
    for (IImageBuffer* image : images) {
        image->AddRef();
        RunThreads(2, [image](int) { image->Release(); });
    }
}

// A follower on a private frame buffer tracks a source that another thread
// animates, each with file-mapped frames of its own. Every frame handed out
// must be the frame at the position it stands for, and the drawing thread's
// pixels land in that frame only.
TEST_F(StressTest, FollowersOnPrivateFrameBuffers) {
    constexpr int kFrames = 4;
    constexpr int32_t kW = 8, kH = 4, kBpp = 4;
    constexpr size_t kBytes = static_cast<size_t>(kW) * kH * kBpp;
    struct Player {
        kro::FrameBuffer* gif = nullptr;
        std::vector<IImageBuffer*> frames;
    };
    std::vector<Player> players(3);
    for (Player& p : players) {
        IImageBuffer* out = nullptr;
        ASSERT_EQ(allocator->CreateGifBuffer(&out), KRO_S_OK);
        p.gif = static_cast<kro::FrameBuffer*>(out);
        ASSERT_TRUE(p.gif->InitBufferList(kFrames, kFrames));
        for (int i = 0; i < kFrames; ++i) {
            p.frames.push_back(Mapped(kW, kH, kBpp));
            ASSERT_NE(p.frames.back(), nullptr);
            ASSERT_TRUE(p.gif->SetBufferList(i, p.frames.back(), false, true, true));
        }
        p.gif->SetReleaseBuffer(true);
        p.gif->m_dwFixedTime = 0;
        p.gif->m_bAnimate = true;
    }
    // Players 1 and 2 follow player 0; each holds a reference on it.
    for (int i = 1; i < 3; ++i) {
        players[0].gif->AddRef();
        players[i].gif->m_pSyncBuffer = players[0].gif;
    }
    std::atomic<int> wrong{0};
    const Budget budget(3000, kTime);
    RunThreads(3, [&](int t) {
        Player& p = players[t];
        for (int round = 0; budget.Next(round); ++round) {
            if (t == 0 && round % 50 == 0) {
                // The source's host: delay and effect changes, stops and starts.
                p.gif->SetDelayTime(1 + round % 7);
                p.gif->SetEffectParams(3, 1, round % 3);
                kro::StoreRelaxed(&p.gif->m_bAnimate, round % 100 != 0);
            }
            p.gif->m_dwFixedTime = static_cast<uint32_t>(round * 3);
            void* storage = nullptr;
            int32_t w = 0, h = 0;
            if (!p.gif->Lock(&storage, &w, &h)) continue;
            const int32_t index = p.gif->m_nCurIndex;
            IImageBuffer* expected = index >= 0 && index < kFrames ? p.frames[index] : nullptr;
            if (expected == nullptr || storage != static_cast<kro::ImageBuffer*>(expected)->m_pData) {
                wrong.fetch_add(1);
            } else {
                const uint8_t* bytes = static_cast<uint8_t*>(storage);
                // A frame holds its own index or nothing yet, in every byte.
                if (bytes[0] != 0 && bytes[0] != index + 1) wrong.fetch_add(1);
                std::memset(storage, index + 1, kBytes);
            }
            p.gif->Unlock();
        }
    });
    EXPECT_EQ(wrong.load(), 0) << "a Lock handed out another frame than the one at its position";
    for (Player& p : players)
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> bytes = Read(p.frames[i], kBytes);
            EXPECT_TRUE(bytes == std::vector<uint8_t>(kBytes, 0) ||
                        bytes == std::vector<uint8_t>(kBytes, i + 1))
                << "frame " << i << " holds pixels of another frame";
        }
    for (Player& p : players) {
        for (IImageBuffer* frame : p.frames) frame->Release();
        p.gif->Release();
    }
}

// Allocators are made and deleted (each registers its message tag and reads
// the registry) while other threads create buffers and log and trace.
// Every line arrives whole, behind a tag.
TEST_F(StressTest, AllocatorCreationWhileOtherThreadsLog) {
    kro_test::TraceSink sink;
    allocator->SetTraceSink(&sink);
    kro_test::LogCapture log;
    const Budget budget(300, kTime);
    RunThreads(4, [&](int t) {
        for (int round = 0; budget.Next(round); ++round) {
            if (t == 0) {
                IBufferAllocator* other = CreateKroBufferAllocator();
                ASSERT_NE(other, nullptr);
                DeleteKroBufferAllocator(other);
                continue;
            }
            IImageBuffer* image = nullptr;
            ASSERT_EQ(allocator->CreateImageBuffer(&image, 3 + t, 2, 4, t % 3), KRO_S_OK);
            IImageBuffer* gif = nullptr;
            ASSERT_EQ(allocator->CreateGifBuffer(&gif), KRO_S_OK);
            static_cast<kro::FrameBuffer*>(gif)->SetDelayTime(round % 5);  // traces, and fails at 0
            gif->Release();
            image->Release();
        }
    });
    kro_test::BoundedThread([&] { allocator->SetTraceSink(nullptr); }).Join("removing the sink");
    const std::vector<std::string> lines = log.Lines();
    EXPECT_THAT(lines, ::testing::Not(::testing::IsEmpty()));
    // One tag, then one message text (each starts with "["), never a piece
    // of another line.
    const std::string tags[] = {"[CZEMImageBuffer]", "[KroBlockBuffer]", "[CBufferAllocator]"};
    for (const std::string& line : lines) {
        size_t tagged = 0;
        for (const std::string& tag : tags) {
            if (line.rfind(tag, 0) == 0) tagged = tag.size();
        }
        ASSERT_NE(tagged, 0u) << line;
        ASSERT_EQ(line.find('\0'), std::string::npos) << line;
        ASSERT_EQ(line.compare(tagged, 1, "["), 0) << line;
        for (const std::string& tag : tags) ASSERT_EQ(line.find(tag, tagged), std::string::npos) << line;
    }
    for (const std::wstring& line : sink.Lines())
        ASSERT_NE(line.find(L"CZEMGifBuffer::SetDelayTime"), std::wstring::npos) << kro_test::Narrow(line);
}

// Sinks are swapped while other threads trace. Once SetTraceSink has
// returned, the sink it replaced is called no more and may be destroyed.
TEST_F(StressTest, TraceSinkChangesWhileOthersTrace) {
    struct CountingSink final : ITraceSink {
        int32_t Reserved0() override { return 0; }
        int32_t Reserved1() override { return 0; }
        int32_t Reserved2() override { return 0; }
        int32_t Trace(const wchar_t* pszLine) override {
            EXPECT_NE(std::wcsstr(pszLine, L"nMillisecond"), nullptr);
            calls.fetch_add(1);
            return 0;
        }
        std::atomic<int> calls{0};
    };
    IImageBuffer* out = nullptr;
    ASSERT_EQ(allocator->CreateGifBuffer(&out), KRO_S_OK);
    auto* gif = static_cast<kro::FrameBuffer*>(out);
    std::atomic<bool> done{false};
    std::atomic<int> lateCalls{0};
    std::vector<kro_test::BoundedThread> tracers;
    for (int i = 0; i < 3; ++i)
        tracers.emplace_back([&] {
            while (!done.load()) gif->SetDelayTime(5);
        });
    // The changes run on a thread of their own: one that never returns fails
    // the test within seconds.
    kro_test::BoundedThread changer([&] {
        const Budget budget(2000, kTime);
        std::unique_ptr<CountingSink> current;
        for (int round = 0; budget.Next(round); ++round) {
            std::unique_ptr<CountingSink> next(round % 3 == 2 ? nullptr : new CountingSink);
            allocator->SetTraceSink(next.get());
            if (current != nullptr) {
                const int calls = current->calls.load();
                std::this_thread::yield();
                if (current->calls.load() != calls) lateCalls.fetch_add(1);
            }
            current = std::move(next);  // the replaced sink is destroyed at once
            std::this_thread::yield();
        }
        allocator->SetTraceSink(nullptr);
        current.reset();
    });
    changer.Join("sink changes while threads trace", kro_test::kWaitLimit + std::chrono::seconds(2));
    done.store(true);
    kro_test::JoinAll(tracers, "the tracers");
    EXPECT_EQ(lateCalls.load(), 0) << "a replaced sink was called after SetTraceSink returned";
    gif->Release();
}

}  // namespace
