// The failure sweep: every public operation of every storage kind is run
// again and again, the first, then the second, then the third ... call of one
// kind of OS operation or heap allocation failing, until the operation runs
// without meeting the failure. Each run must end in the operation's own
// failure result (or in its success, where the contract lets the failure
// pass), with the failure's message where the contract names one, with every
// object it made destroyed and no page, section, view or file left (the live
// counters here, LeakSanitizer in the asan build).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "animation/frame_buffer.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "tests/image/kinds_fixture.h"

namespace {

using kro::fault::Op;
using ::testing::IsEmpty;

// What one run works on; whatever is set here is released by Cleanup.
struct State {
    IImageBuffer* image = nullptr;
    // Kept in step by hand with AddRef and Release. Cleanup releases exactly this many times, so a
    // count too high would touch a destroyed buffer and one too low would leak it.
    int32_t refs = 0;  // the references State holds on image
    IEncodeBuffer* encoded = nullptr;
    kro::FrameBuffer* gif = nullptr;
    IBufferAllocator* allocator = nullptr;
    std::vector<IImageBuffer*> frames;
    // The contents the image is expected to hold, updated by an operation that writes to it. Empty
    // for planar buffers, which get no pattern.
    std::vector<uint8_t> pixels;
    // Set before a dump starts, so that Cleanup removes the file however the dump ends.
    std::string path;
    kro::ImageBuffer* Image() const { return static_cast<kro::ImageBuffer*>(image); }
};

// Declared ahead because the function types in Operation name it before its definition.
class FailureSweepTest;

// One row of the sweep. The same two functions are called afresh for each kind and each call
// number, so they keep their data in the State they are given and not in their captures.
struct Operation {
    // Not only a label: the sweep allows a left-over view for names that begin with "destroy", so
    // renaming such an operation changes what is checked.
    const char* name;
    std::function<void(FailureSweepTest&, State&)> setup;  // runs without failures
    // Runs the operation and checks its result; true when it succeeded.
    std::function<bool(FailureSweepTest&, State&, Op, const kro_test::LogCapture&)> run;
};

// Runs parallel to kKindNames: one index picks from both, so a new kind goes into both arrays at
// the same place.
const Op kKinds[] = {Op::Heap,       Op::Pages,     Op::Section,   Op::MapView,
                     Op::CommitView, Op::FlushView, Op::UnmapView, Op::File};
const char* const kKindNames[] = {"Heap",       "Pages",     "Section",   "MapView",
                                  "CommitView", "FlushView", "UnmapView", "File"};

// Byte i is i * 13 + 5 modulo 256: 5, 18, 31 and so on, with byte 20 wrapping from 265 to 9. As 13
// is odd, no value repeats within 256 bytes, which makes shifted or misplaced data show up.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

bool Has(const kro_test::LogCapture& log, const std::string& text) { return !log.Matching(text).empty(); }

// Holds the armed failure and the helpers the operations share. A run goes Arm, operation, Settle,
// Reached; the answer of Reached belongs to the latest settled run.
class FailureSweepTest : public kro_test::KindsTest {
public:
    IBufferAllocator* Allocator() const { return allocator; }

    // Ends the armed failure and notes whether the operation reached it;
    // an operation that checks its outcome without failures calls it first.
    void Settle() {
        // The sweep settles after each run, also when the operation has done so itself. Without
        // this return the second call would count again after Reset and could overwrite the true
        // answer.
        if (m_settled) return;
        m_settled = true;
        // Read before Reset ends the count. The comparison is "at least" because an operation may
        // go on making calls after the failed one: with n = 2 and three calls made, the failure
        // was met; with n = 4 it was not.
        m_reached = kro::fault::Calls(m_kind) >= m_n;
        kro::fault::Reset();
    }
    // Both the setup and the log capture come before this call, so that neither uses up the calls
    // being counted.
    void Arm(Op kind, int n) {
        kro::fault::Reset();
        m_kind = kind;
        m_n = n;
        m_settled = false;
        kro::fault::FailNth(kind, n);
    }
    bool Reached() const { return m_reached; }
    // A buffer held by State with its pixels set to a pattern.
    void Make(State& s, bool fileMapped, int32_t w, int32_t h, int32_t bpp, int32_t kind) {
        const KroStatus status = fileMapped
                                     ? allocator->CreateFileMappingImageBuffer(&s.image, w, h, bpp, kind)
                                     : allocator->CreateImageBuffer(&s.image, w, h, bpp, kind);
        // A failed ASSERT leaves only this helper, not the test. The sweep therefore looks at
        // HasFatalFailure after the setup.
        ASSERT_EQ(status, KRO_S_OK);
        s.refs = 1;
        // Leaves s.pixels empty, so a planar buffer must not be used with operations that compare
        // pixels.
        if (kind == Planar) return;
        s.pixels = Pattern(static_cast<size_t>(w) * h * bpp);
        // The last argument gives the direction: false writes into the image, true reads out of
        // it, as in ExpectPixels.
        ASSERT_EQ(allocator->CopyImageData(&s.image, s.pixels.data(), 0, s.pixels.size(), false), KRO_S_OK);
    }
    // Going from two references back to one is what swaps a file-mapped buffer out. The pair
    // balances, so s.refs stays as it is. The assertion stops a setup that would otherwise test a
    // resident buffer.
    void SwapOut(State& s) {
        s.image->AddRef();
        s.image->Release();
        ASSERT_TRUE(s.Image()->NeedsSwapIn());
    }
    // The pixels as the pattern left them, read without any failure armed.
    void ExpectPixels(State& s) {
        // Call Settle first, or this read could take the failure meant for the operation. Reading
        // also swaps a swapped-out buffer in again, so look at NeedsSwapIn before it.
        std::vector<uint8_t> out(s.pixels.size());
        ASSERT_EQ(allocator->CopyImageData(&s.image, out.data(), 0, out.size(), true), KRO_S_OK);
        EXPECT_TRUE(out == s.pixels);
    }
    // A creation either made a working buffer or failed as a whole.
    bool Created(State& s, KroStatus status, const kro_test::LogCapture& log, const char* success,
                 const char* failure) {
        if (status == KRO_S_OK) {
            EXPECT_NE(s.image, nullptr);
            // Hands the creation reference to Cleanup. In the failure branch the count stays 0 and
            // nothing is released.
            s.refs = 1;
            EXPECT_TRUE(Has(log, success)) << success;
            return true;
        }
        EXPECT_EQ(status, BUFFER_E_CREATE_FAILED);
        EXPECT_EQ(s.image, nullptr);
        EXPECT_FALSE(Has(log, success)) << "a failed creation logged its success";
        // A failure can strike before the object is constructed, in which case neither line is
        // logged. Only a logged constructor calls for a matching destructor.
        if (Has(log, "[  ctor  ]")) {
            EXPECT_TRUE(Has(log, "[  dtor  ]")) << "the half-made buffer lives on";
        }
        // A null text means that no message is required for this kind of failure; the status and
        // the null pointer are still checked.
        if (failure != nullptr) {
            EXPECT_TRUE(Has(log, failure)) << failure;
        }
        return false;
    }

    void Cleanup(State& s) {
        // The releases below make OS calls of their own, which must not run into a failure still
        // armed.
        kro::fault::Reset();
        while (s.refs > 0) {
            s.image->Release();
            --s.refs;
        }
        // These are the references State got when it created the frames.
        for (IImageBuffer* frame : s.frames) frame->Release();
        if (s.encoded != nullptr) {
            // A result of 0 shows that State held the last reference and the operation leaked
            // none.
            EXPECT_EQ(s.encoded->Release(), 0);
        }
        if (s.gif != nullptr) {
            EXPECT_EQ(s.gif->Release(), 0);
        }
        // This is an allocator made by the "create allocator" operation, not the one of the
        // fixture that the other operations use.
        if (s.allocator != nullptr) DeleteKroBufferAllocator(s.allocator);
        // The result is ignored because a failed dump has already left no file to remove.
        if (!s.path.empty()) std::remove(s.path.c_str());
    }

    std::string DumpPath() const {
        // The process id keeps test processes that run at the same time from writing to one file.
        return ::testing::TempDir() + "kro-sweep-" + std::to_string(kro::os::ProcessId()) + ".bmp";
    }

private:
    Op m_kind = Op::Heap;
    int m_n = 0;
    // True until the first Arm, so that an early Settle does nothing.
    bool m_settled = true;
    bool m_reached = false;
};

// Creation through slot 0 or 1, with the texts its success and, for some
// kinds of failure, its failure writes.
Operation Creation(const char* name, bool fileMapped, int32_t w, int32_t h, int32_t bpp, int32_t kind,
                   const char* success, std::function<const char*(Op)> failure) {
    // There is no setup, since the creation itself is under test. The captures are copies because
    // the function runs long after this call has returned.
    return {name, nullptr, [=](FailureSweepTest& t, State& s, Op op, const kro_test::LogCapture& log) {
                const KroStatus status =
                    fileMapped ? t.Allocator()->CreateFileMappingImageBuffer(&s.image, w, h, bpp, kind)
                               : t.Allocator()->CreateImageBuffer(&s.image, w, h, bpp, kind);
                return t.Created(s, status, log, success, failure(op));
            }};
}

// Reaching a swapped-out buffer's pixels: the swap-in either works, with the
// pixels as they were, or fails with its message and leaves it swapped out,
// to work at the next attempt.
Operation SwapInThrough(const char* name, std::function<bool(FailureSweepTest&, State&)> reach) {
    return {name,
            [](FailureSweepTest& t, State& s) {
                t.Make(s, true, 9, 5, 3, Contiguous);
                t.SwapOut(s);
            },
            [=](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture& log) {
                const bool ok = reach(t, s);
                if (!ok) {
                    // The failed attempt must not mark the buffer as resident, or the next access
                    // would use pixels that are not mapped.
                    EXPECT_TRUE(s.Image()->NeedsSwapIn());
                    EXPECT_TRUE(Has(log, "[CZEMImageBuffer::SwapIn] MapViewOfFile() Fail") ||
                                Has(log, "[CZEMImageBuffer::SwapIn] VirtualAlloc() Fail"));
                }
                // Ends the count at the operation's own calls. Otherwise the check below could
                // meet the failure itself, or make Reached true for an operation that never got
                // there. After a failure, the check is also the second attempt, which has to work.
                t.Settle();
                t.ExpectPixels(s);
                return ok;
            }};
}

// A dump either holds the whole image or answers false and leaves no file.
Operation Dump(const char* name, std::function<void(FailureSweepTest&, State&)> setup) {
    return {name, setup, [](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture&) {
                s.path = t.DumpPath();
                const bool ok = s.Image()->DumpToFile(s.path.c_str());
                FILE* f = std::fopen(s.path.c_str(), "rb");
                // Stays -1 when the file cannot be opened, which is the size expected of a failed
                // dump.
                long size = -1;
                if (f != nullptr) {
                    std::fseek(f, 0, SEEK_END);
                    size = std::ftell(f);
                    std::fclose(f);
                }
                // 54 bytes of BMP headers, then rows padded to a multiple of four. For 9 x 5 x 3 a
                // row of 27 bytes takes 28, so the file has 54 + 28 * 5 = 194 bytes; 600 x 500 x 4
                // needs no padding and gives 1200054.
                const long whole =
                    54 + static_cast<long>(((s.Image()->m_nWidth * s.Image()->m_nBpp + 3) & ~3) *
                                           s.Image()->m_nHeight);
                EXPECT_EQ(size, ok ? whole : -1)
                    << (ok ? "the file is not the whole image" : "a partial file remains");
                return ok;
            }};
}

// For creations where no kind of failure has a required message.
const char* None(Op) { return nullptr; }

std::vector<Operation> Operations() {
    std::vector<Operation> ops;
    // Only a page failure must leave its message here. For the other kinds the lambda returns null
    // and Created checks the outcome alone.
    ops.push_back(Creation("create contiguous", false, 9, 5, 3, Contiguous, "[Allocate] m_lRefCount",
                           [](Op op) { return op == Op::Pages ? "[Allocate][Fail] 9 x 5 x 3" : nullptr; }));
    ops.push_back(Creation("create chunked", false, 600, 500, 4, Chunked, "[Allocate][chunk] m_lRefCount",
                           [](Op op) { return op == Op::Pages ? "[error] bad allocate chunk" : nullptr; }));
    ops.push_back(Creation("create planar", false, 9, 5, 4, Planar, "[Allocate][Planar] m_lRefCount", None));
    ops.push_back(Creation("create file-mapped contiguous", true, 9, 5, 3, Contiguous,
                           "[FileMappingAllocate] 9 x 5 x 3", [](Op op) -> const char* {
                               // The lambda states its return type because a string literal and
                               // nullptr in separate return statements would deduce different
                               // types.
                               switch (op) {
                                   case Op::Section: return "[FileMappingAllocate] CreateFileMapping Fail";
                                   case Op::MapView: return "[FileMappingAllocate] MapViewOfFile Fail";
                                   case Op::CommitView: return "[FileMappingAllocate][Fail] 9 x 5 x 3";
                                   default: return nullptr;
                               }
                           }));
    ops.push_back(Creation("create file-mapped chunked", true, 600, 500, 4, Chunked,
                           "[ChunkFileMappingAllocate] 600", [](Op op) -> const char* {
                               switch (op) {
                                   case Op::Section: return "Could not create file mapping object";
                                   case Op::MapView: return "Could not create file mapping view";
                                   case Op::CommitView: return "[error] can not allocate file map chunk";
                                   default: return nullptr;
                               }
                           }));
    ops.push_back(
        Creation("create file-mapped planar", true, 9, 5, 8, Planar, "[Allocate][Planar] m_lRefCount", None));
    ops.push_back(
        {"create encode buffer", nullptr, [](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture&) {
             const KroStatus status = t.Allocator()->CreateEncodeBuffer(&s.encoded, 100);
             if (status != KRO_S_OK) {
                 EXPECT_EQ(status, BUFFER_E_CREATE_FAILED);
                 // The out pointer must stay null on failure: Cleanup releases whatever is set
                 // here.
                 EXPECT_EQ(s.encoded, nullptr);
                 return false;
             }
             EXPECT_EQ(s.encoded->GetSize(), 100);
             return true;
         }});
    ops.push_back({"create frame buffer with lists", nullptr,
                   [](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture&) {
                       IImageBuffer* out = nullptr;
                       const KroStatus status = t.Allocator()->CreateGifBuffer(&out);
                       if (status != KRO_S_OK) {
                           EXPECT_EQ(status, BUFFER_E_CREATE_FAILED);
                           EXPECT_EQ(out, nullptr);
                           return false;
                       }
                       // Stored before the lists are made, so that Cleanup releases the frame
                       // buffer even if InitBufferList fails. The failure points of both calls are
                       // swept as one operation.
                       s.gif = static_cast<kro::FrameBuffer*>(out);
                       if (s.gif->InitBufferList(3, 5)) return true;
                       EXPECT_EQ(s.gif->m_ppBufferList, nullptr);  // never half-made
                       EXPECT_EQ(s.gif->m_ppEffectList, nullptr);
                       return false;
                   }});
    ops.push_back(
        {"create allocator", nullptr, [](FailureSweepTest&, State& s, Op, const kro_test::LogCapture&) {
             s.allocator = CreateKroBufferAllocator();
             return s.allocator != nullptr;
         }});
    ops.push_back(SwapInThrough("lock a swapped-out buffer", [](FailureSweepTest&, State& s) {
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        // A refused Lock is not followed by Unlock; only a granted one is balanced below.
        if (!s.image->Lock(&storage, &w, &h)) return false;
        EXPECT_EQ(storage, s.Image()->m_pData);
        s.image->Unlock();
        return true;
    }));
    ops.push_back(SwapInThrough("storage of a swapped-out buffer", [](FailureSweepTest&, State& s) {
        return s.Image()->GetStorage() != nullptr;
    }));
    ops.push_back(SwapInThrough("copy out of a swapped-out buffer", [](FailureSweepTest& t, State& s) {
        std::vector<uint8_t> out(s.pixels.size());
        const KroStatus status = t.Allocator()->CopyImageData(&s.image, out.data(), 0, out.size(), true);
        if (status != KRO_S_OK) {
            // A swap-in that fails during a copy is reported as E_POINTER, not as a creation
            // failure.
            EXPECT_EQ(status, E_POINTER);
            return false;
        }
        EXPECT_TRUE(out == s.pixels);
        return true;
    }));
    struct Kind {
        // Null leaves the copy operation out, as for planar, whose pixels Make does not set. The
        // names are literals because Operation keeps only the pointer.
        const char* copy;
        const char* release;
        const char* dump;
        bool mapped;
        int32_t w, h, bpp, kind;
    };
    const Kind kinds[] = {
        {"copy into contiguous", "destroy contiguous", "dump contiguous", false, 9, 5, 3, Contiguous},
        {"copy into chunked", "destroy chunked", "dump chunked", false, 600, 500, 4, Chunked},
        {"copy into file-mapped contiguous", "destroy file-mapped contiguous", "dump file-mapped contiguous",
         true, 9, 5, 3, Contiguous},
        {"copy into file-mapped chunked", "destroy file-mapped chunked", "dump file-mapped chunked", true,
         600, 500, 4, Chunked},
        {nullptr, "destroy planar", "dump planar", false, 9, 5, 3, Planar},
    };
    for (const Kind& k : kinds) {
        // Captures k by value: the operations run after this function has returned and the kinds
        // array is gone.
        auto make = [k](FailureSweepTest& t, State& s) { t.Make(s, k.mapped, k.w, k.h, k.bpp, k.kind); };
        if (k.copy != nullptr)
            ops.push_back({k.copy, make, [](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture&) {
                               // The source starts 7 bytes in and the target 3 bytes in, so at
                               // offset 3 the value 44 becomes 96, and each byte written differs
                               // from the one it replaces.
                               std::vector<uint8_t> in = Pattern(s.pixels.size() + 7);
                               const KroStatus status = t.Allocator()->CopyImageData(
                                   &s.image, in.data() + 7, 3, s.pixels.size(), false);
                               // The length passes the end of the image by 3: with 135 bytes, only
                               // 132 fit after offset 3. The copy must still succeed and stop at
                               // the end, and must do so whichever failure is armed.
                               EXPECT_EQ(status, KRO_S_OK);
                               // Brings the expected pixels in line with the copy. The first three
                               // bytes keep their old values, which shows that the offset was
                               // honoured.
                               std::memcpy(s.pixels.data() + 3, in.data() + 7, s.pixels.size() - 3);
                               t.Settle();
                               t.ExpectPixels(s);
                               return status == KRO_S_OK;
                           }});
        // The last Release always destroys, whatever fails on the way.
        ops.push_back({k.release, make, [](FailureSweepTest&, State& s, Op, const kro_test::LogCapture& log) {
                           EXPECT_EQ(s.image->Release(), 0);
                           // The buffer is gone, so Cleanup must not release it again.
                           s.refs = 0;
                           EXPECT_TRUE(Has(log, "[  dtor  ]"));
                           return true;
                       }});
        ops.push_back(Dump(k.dump, make));
    }
    // The dump has to swap the pixels in first, so a failed swap-in must also end in false with no
    // file.
    ops.push_back(Dump("dump a swapped-out buffer", [](FailureSweepTest& t, State& s) {
        t.Make(s, true, 9, 5, 3, Contiguous);
        t.SwapOut(s);
    }));
    // A swap-out that cannot be made leaves the buffer resident and whole.
    ops.push_back({"release to one reference",
                   [](FailureSweepTest& t, State& s) {
                       t.Make(s, true, 9, 5, 3, Contiguous);
                       s.image->AddRef();
                       // Counted only after AddRef, and lowered again once the operation has
                       // released one. SwapOut is not used here because it asserts the very
                       // swap-out that may fail.
                       s.refs = 2;
                   },
                   [](FailureSweepTest& t, State& s, Op, const kro_test::LogCapture&) {
                       EXPECT_EQ(s.image->Release(), 1);
                       s.refs = 1;
                       // Taken before ExpectPixels, which swaps the buffer in again. It is the
                       // operation's result, so without a failure the sweep insists that the
                       // swap-out took place.
                       const bool out = s.Image()->NeedsSwapIn();
                       t.Settle();
                       t.ExpectPixels(s);
                       return out;
                   }});
    ops.push_back({"raw decode parameters",
                   [](FailureSweepTest& t, State& s) { t.Make(s, false, 2, 2, 3, Contiguous); },
                   [](FailureSweepTest&, State& s, Op, const kro_test::LogCapture&) {
                       // Has no terminating zero, so the copy must go by m_nMakeLength.
                       uint8_t make[] = {'K', 'r', 'o'};
                       RawDecodeParams params{};
                       params.m_pMake = make;
                       params.m_nMakeLength = 3;
                       s.Image()->SetRawDecodeParams(&params);
                       const RawDecodeParams* copy = s.Image()->m_pRawDecodeParams;
                       // Either allocation may be the one that failed. SetRawDecodeParams gives no
                       // result that is checked here, so a missing copy is what counts as failure.
                       if (copy == nullptr || copy->m_pMake == nullptr) return false;
                       EXPECT_EQ(std::memcmp(copy->m_pMake, make, 3), 0);
                       return true;
                   }});
    // Frames stored swapped out and selected by Lock: a frame that cannot be
    // swapped in is handed out as nothing, with its message.
    ops.push_back({"frame buffer lock of file-mapped frames",
                   [](FailureSweepTest& t, State& s) {
                       IImageBuffer* out = nullptr;
                       ASSERT_EQ(t.Allocator()->CreateGifBuffer(&out), KRO_S_OK);
                       s.gif = static_cast<kro::FrameBuffer*>(out);
                       ASSERT_TRUE(s.gif->InitBufferList(2, 2));
                       for (int i = 0; i < 2; ++i) {
                           IImageBuffer* frame = nullptr;
                           ASSERT_EQ(t.Allocator()->CreateFileMappingImageBuffer(&frame, 9, 5, 3, Contiguous),
                                     KRO_S_OK);
                           // Recorded before SetBufferList, so that each frame created so far is
                           // in the list Cleanup releases.
                           s.frames.push_back(frame);
                           ASSERT_TRUE(s.gif->SetBufferList(i, frame, false, true, false));
                       }
                       s.gif->m_dwFixedTime = 0;
                       s.gif->m_bAnimate = true;
                   },
                   [](FailureSweepTest&, State& s, Op, const kro_test::LogCapture& log) {
                       bool ok = true;
                       for (uint32_t time : {0u, 40u}) {
                           s.gif->m_dwFixedTime = time;
                           // The outputs start with values no good answer has, so a refused Lock
                           // passes only if it really writes null and zero.
                           void* storage = &s;
                           int32_t w = -1, h = -1;
                           const bool locked = s.gif->Lock(&storage, &w, &h);
                           if (locked) {
                               EXPECT_NE(storage, nullptr);
                               EXPECT_EQ(w, 9);
                               s.gif->Unlock();
                           } else {
                               EXPECT_EQ(storage, nullptr);
                               EXPECT_EQ(w, 0);
                               EXPECT_TRUE(Has(log, "[Gif][Lock] No Data"));
                               // The loop goes on after a refused Lock, so the Lock at the next
                               // time is checked in the same run.
                               ok = false;
                           }
                       }
                       return ok;
                   }});
    return ops;
}

// For each operation and kind, n grows until a run ends without meeting its failure. An operation
// that makes three calls of a kind thus runs four times: three with a failure and a last one that
// must succeed. A kind it does not use costs one run.
TEST_F(FailureSweepTest, EveryOperationFailsWholeAtEveryFailurePoint) {
    int points = 0;
    const std::vector<Operation> ops = Operations();
    for (const Operation& op : ops) {
        for (size_t k = 0; k < sizeof(kKinds) / sizeof(kKinds[0]); ++k) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(op.name) + ", failing " + kKindNames[k] + " call " +
                             std::to_string(n));
                // Taken before the setup, so that after Cleanup the objects made by the setup must
                // be gone as well.
                const kro_test::LiveObjects before = kro_test::LiveObjects::Now();
                State s;
                kro::fault::Reset();
                if (op.setup) op.setup(*this, s);
                if (HasFatalFailure()) return;
                {
                    // Starts after the setup, whose own lines, such as a constructor's, must not
                    // satisfy the checks on the operation.
                    kro_test::LogCapture log;
                    Arm(kKinds[k], n);
                    const bool ok = op.run(*this, s, kKinds[k], log);
                    Settle();
                    // A run that met its failure may still succeed; whether that is right is for
                    // the operation's own checks. Without a failure there is no excuse.
                    if (!Reached()) {
                        EXPECT_TRUE(ok) << "failed although nothing was made to fail";
                    }
                }
                const bool reached = Reached();
                Cleanup(s);
                // At most one extra view is tolerated. If there were 2 before, then 2 or 3 pass,
                // while 4 is compared with 3 and fails. The other counters get no allowance.
                kro_test::LiveObjects expected = before;
                // An unmap the system refuses on the way to destruction leaves
                // its view: nothing is left that could release it later.
                if (reached && kKinds[k] == Op::UnmapView && std::string(op.name).rfind("destroy", 0) == 0)
                    expected.views =
                        kro_test::LiveObjects::Now().views == before.views ? before.views : before.views + 1;
                EXPECT_EQ(kro_test::LiveObjects::Now(), expected) << "left behind";
                // HasFailure stays true for the rest of the test, so after a first failure each
                // remaining kind is tried with n = 1 only. This also keeps a broken operation from
                // looping without end.
                if (HasFailure() || !reached) break;
                ++points;
            }
        }
    }
    // The total makes it visible if the failures are no longer being met: the sweep would then
    // still pass, but with few points or none.
    std::cout << ops.size() << " operations x " << sizeof(kKinds) / sizeof(kKinds[0])
              << " kinds of failure: " << points << " failure points\n";
}

}  // namespace
