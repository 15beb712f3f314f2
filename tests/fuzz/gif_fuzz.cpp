// Frame-buffer operations and the host's member stores, on fixed times,
// checked against a model of the frame-selection rules: which position each
// Lock selects, which list it takes the entry from, how the jump offset
// grows, what it hands out and when it hands out nothing. A second frame
// buffer may be the sync source. The image buffers in the lists are counted:
// at the end each holds exactly the caller's own reference.
#include <cstring>
#include <vector>

#include "KroBufferAllocator.h"
#include "animation/frame_buffer.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "support/fuzz_input.h"

namespace {

using kro_fuzz::Input;

// Session applies each operation drawn from the input both to a real frame buffer and to this
// model, then compares results and members. Step picks the operation; Lock holds the selection
// rules, with EffectHit deciding between the two lists. State reaches the model by three routes:
// operations update it, Lock copies the sync source's members into it, and the flags and time the
// host stores are read straight from the frame buffer. The constructor builds a pool of images
// that the lists share, and the destructor checks the reference counts once everything else is
// gone.
struct Model {
    bool lists = false;
    // curIndex starts at -1, which equals no valid position, so the first Lock after the lists
    // exist selects position 0 instead of reporting nothing new.
    int32_t count = 0, maxCount = 0, curIndex = -1, baseIndex = 0, delay = 33, jumpOffset = 0;
    uint32_t baseTime = 0;
    int32_t period = 0, window = 0, jumpStep = 0;
    std::vector<bool> marks;
    // Size of the last image stored in either list, not of the selected entry; Lock is expected to
    // report this size whichever entry it hands out.
    int32_t w = 0, h = 0, bpp = 0;
    // Plain pointers that own nothing: the references belong to the library's list positions. Both
    // lists have maxCount places, of which the first count are active.
    std::vector<kro::ImageBuffer*> frames, effects;
};

// The marks consulted for a step: the step's own (numbered from 1) and the
// window - 1 before it.
bool EffectHit(const Model& m, uint32_t steps) {
    // The sum wraps as unsigned and may turn negative when cast. A negative step stays negative
    // after the remainder and is refused below.
    int32_t step = static_cast<int32_t>(steps + static_cast<uint32_t>(m.baseIndex));
    if (m.period > 0) step %= m.period;
    const int32_t length = static_cast<int32_t>(m.marks.size());
    // The step itself must lie inside the marks, even if the window would reach back to a valid
    // one: with length 4 and window 3, step 4 misses although mark 3 is set.
    if (step < 0 || step >= length || m.window <= 0) return false;
    // Step 3 with window 2 looks at marks 4 and 3. Mark 0 is never consulted, and the upper bound
    // is tested again because step + 1 can equal length.
    for (int64_t pos = int64_t{step} + 1; pos >= int64_t{step} + 2 - m.window; --pos)
        if (pos >= 1 && pos < length && m.marks[static_cast<size_t>(pos)]) return true;
    return false;
}

// Wraps negative indexes from the end: with n = 5, -1 gives 4, -5 gives 0 and -7 gives 3. The
// negation is done in 64 bits because the lowest int32_t has no positive counterpart. n must be
// positive, which holds once the lists exist.
int32_t Reduce(int32_t index, int32_t n) {
    if (index >= 0) return index % n;
    return static_cast<int32_t>((n - (-int64_t{index}) % n) % n);
}

class Session {
public:
    explicit Session(Input& in) : m_in(in), m_alloc(CreateKroBufferAllocator()) {
        KRO_FUZZ_CHECK(m_alloc != nullptr, 0, 0);
        // Entries of each storage kind, one of them file-mapped (swapped out
        // and in by the selection).
        struct Frame {
            bool mapped;
            int32_t w, h, bpp, kind;
        };
        // No two entries share the same size and pixel width, so a stale size from another image
        // is noticed. Only the mapped ones can be hit by the view fault in Lock.
        const Frame frames[] = {{false, 4, 3, 4, Contiguous},
                                {true, 5, 2, 4, Contiguous},
                                {true, 3, 3, 3, Contiguous},
                                {false, 6, 4, 2, Chunked},
                                {false, 2, 2, 4, Planar}};
        for (const Frame& s : frames) {
            IImageBuffer* out = nullptr;
            const KroStatus status =
                s.mapped ? m_alloc->CreateFileMappingImageBuffer(&out, s.w, s.h, s.bpp, s.kind)
                         : m_alloc->CreateImageBuffer(&out, s.w, s.h, s.bpp, s.kind);
            KRO_FUZZ_CHECK(status == KRO_S_OK, status, s.kind);
            // The pool keeps the creation reference, so each image is at count 1 before any list
            // takes it.
            m_pool.push_back(static_cast<kro::ImageBuffer*>(out));
        }
        // Fixed times from the start: the tick count would make runs differ.
        m_gif = NewGif();
        m_gif->m_dwFixedTime = 0;
        if (m_in.Flag()) {
            m_source = NewGif();
            m_source->m_dwFixedTime = 0;
            m_source->AddRef();  // the follower's reference, released by its destructor
            m_gif->m_pSyncBuffer = m_source;
        }
        // Decides who gives up the list references at the end: the frame buffer on its release, or
        // the destructor below.
        m_releaseBuffer = m_in.Flag();
        m_gif->SetReleaseBuffer(m_releaseBuffer);
    }

    ~Session() {
        // The frame buffer goes first because it holds a reference to the source; in the other
        // order the source's count could not reach 0.
        KRO_FUZZ_CHECK(m_gif->Release() == 0, 0, 0);
        if (m_source != nullptr) KRO_FUZZ_CHECK(m_source->Release() == 0, 0, 0);
        if (!m_releaseBuffer) {
            // An image stored at three positions has three references, so the lists are walked by
            // position and not by distinct image.
            for (auto* list : {&m.frames, &m.effects})
                for (kro::ImageBuffer* entry : *list)
                    if (entry != nullptr) entry->Release();
        }
        for (kro::ImageBuffer* image : m_pool) {
            KRO_FUZZ_CHECK(image->m_lRefCount == 1, image->m_lRefCount, 0);
            KRO_FUZZ_CHECK(image->Release() == 0, 0, 0);
        }
        DeleteKroBufferAllocator(m_alloc);
        using kro::fault::Live;
        for (Live live : {Live::Pages, Live::Sections, Live::Views})
            KRO_FUZZ_CHECK(kro::fault::LiveCount(live) == 0, static_cast<int>(live),
                           kro::fault::LiveCount(live));
    }

    // The values 9, 10 and 11 all fall to Lock, so it runs for a quarter of the draws and sees the
    // state left by the other operations.
    void Step() {
        switch (m_in.Below(12)) {
            case 0: InitBufferList(); break;
            case 1: UpdateBufferCount(); break;
            case 2: Store(false); break;
            case 3: Store(true); break;
            case 4: GetBuffer(); break;
            case 5: Effects(); break;
            case 6: Delay(); break;
            case 7: HostStores(); break;
            case 8: Source(); break;
            default: Lock(); break;
        }
    }

private:
    kro::FrameBuffer* NewGif() {
        IImageBuffer* out = nullptr;
        KRO_FUZZ_CHECK(m_alloc->CreateGifBuffer(&out) == KRO_S_OK, 0, 0);
        return static_cast<kro::FrameBuffer*>(out);
    }
    // Both ends are included: Small(-1, 9) draws one of 11 values. Callers start below the valid
    // range to cover refusals too.
    int32_t Small(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(m_in.Below(hi - lo + 1)); }

    void InitBufferList() {
        const int32_t count = Small(-1, 9), maxCount = Small(-1, 12);
        // The lists can be set up only once. A maximum below the count is not refused but raised
        // to it: count 5 with maxCount 2 gives 5 places.
        const bool expected = count >= 1 && !m.lists;
        KRO_FUZZ_CHECK(m_gif->InitBufferList(count, maxCount) == expected, count, maxCount);
        if (!expected) return;
        m.lists = true;
        m.count = count;
        m.maxCount = maxCount < count ? count : maxCount;
        m.frames.assign(m.maxCount, nullptr);
        m.effects.assign(m.maxCount, nullptr);
        KRO_FUZZ_CHECK(m_gif->GetBufferCount() == count, m_gif->GetBufferCount(), count);
    }

    void UpdateBufferCount() {
        const int32_t n = Small(-1, 13);
        // Before the lists exist maxCount is 0, so every n is refused. Setting the present count
        // again is refused too.
        const bool expected = n >= 1 && n <= m.maxCount && n != m.count;
        KRO_FUZZ_CHECK(m_gif->UpdateBufferCount(n) == expected, n, m.count);
        if (!expected) return;
        // An animation keeps its relative place and restarts its clock there: position 2 of 4
        // becomes 2 * 8 / 4 = 4 of 8. This needs the old count, so m.count changes afterwards. If
        // nothing was selected yet, curIndex -1 can give a negative base: going from 2 to 6 yields
        // -6 / 2 = -3.
        if (m_gif->m_bAnimate) {
            const int32_t product =
                static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(m.curIndex));
            m.curIndex = m.baseIndex = (product / m.count) % n;
            m.baseTime = m_gif->m_dwFixedTime;
        }
        m.count = n;
        Compare();
    }

    void Store(bool effect) {
        const int32_t index = Small(-1, 12);
        // One value past the pool stands for null, which empties the position.
        const uint32_t pick = m_in.Below(m_pool.size() + 1);
        kro::ImageBuffer* image = pick < m_pool.size() ? m_pool[pick] : nullptr;
        const bool swapOut = m_in.Flag();
        // The limit is maxCount and not count, so places beyond the active ones can be filled
        // before UpdateBufferCount brings them in.
        const bool expected = m.lists && index >= 0 && index < m.maxCount;
        // Every list position holds a reference of its own (bRelease and bAddRef true).
        const bool ok = effect ? m_gif->SetEffectList(index, image, true, swapOut, true)
                               : m_gif->SetBufferList(index, image, true, swapOut, true);
        KRO_FUZZ_CHECK(ok == expected, index, m.maxCount);
        if (!expected) return;
        (effect ? m.effects : m.frames)[index] = image;
        // Storing null leaves the reported size as it was.
        if (image != nullptr) {
            m.w = image->m_nWidth;
            m.h = image->m_nHeight;
            m.bpp = image->m_nBpp;
        }
        Compare();
    }

    void GetBuffer() {
        // The random shift spreads the indexes from the full signed range down to 0 and -1, so
        // both near and extreme values are reduced.
        const int32_t index = static_cast<int32_t>(m_in.U32()) >> m_in.Below(32);
        const bool addRef = m_in.Flag();
        IImageBuffer* got = m_gif->GetBuffer(index, addRef);
        IImageBuffer* expected = m.lists ? m.frames[Reduce(index, m.count)] : nullptr;
        KRO_FUZZ_CHECK(got == expected, index, m.count);
        // Gives back the reference just taken, or the final count of the image would be too high.
        if (got != nullptr && addRef) got->Release();
    }

    void Effects() {
        if (m_in.Flag()) {
            m.period = Small(-2, 8);
            m.window = Small(-1, 4);
            m.jumpStep = Small(-3, 5);
            // New parameters restart the jump offset but leave the marks in place.
            m.jumpOffset = 0;
            m_gif->SetEffectParams(m.period, m.window, m.jumpStep);
        } else {
            const int32_t index = Small(-2, 12);
            const bool mark = m_in.Flag();
            m_gif->SetEffectMark(index, mark);
            if (index >= 0) {
                // The marks grow even when the value stored is false. That matters because
                // EffectHit refuses steps at or past the length: index 5 on an empty list makes 6
                // marks and admits steps 0 to 5.
                if (static_cast<size_t>(index) >= m.marks.size()) m.marks.resize(index + 1, false);
                m.marks[index] = mark;
            }
        }
        Compare();
    }

    void Delay() {
        const int32_t delay = Small(-2, 250);
        KRO_FUZZ_CHECK(m_gif->SetDelayTime(delay) == (delay >= 1), delay, 0);
        // Refusing delays below 1 keeps the divisor in Lock from being zero.
        if (delay >= 1) m.delay = delay;
    }

    // The members the host sets directly, on fixed times only.
    void HostStores() {
        switch (m_in.Below(4)) {
            case 0: m_gif->m_bAnimate = m_in.Flag(); break;
            case 1: m_gif->m_bEnableEffect = m_in.Flag(); break;
            case 2: m_gif->m_dwFixedTime += m_in.Below(400); break;
            default: {
                // Any time may follow any other, so the clock also runs backwards and Lock has to
                // handle a time before its base.
                uint32_t t = m_in.U32();
                m_gif->m_dwFixedTime = t == 0xFFFFFFFFu ? 0 : t;  // never the tick count
            }
        }
        // The addition above can land on the reserved value as well, so it is caught here for
        // every case.
        if (m_gif->m_dwFixedTime == 0xFFFFFFFFu) m_gif->m_dwFixedTime = 0;
    }

    // The sync source moves through its own operations and stores.
    void Source() {
        if (m_source == nullptr) return;
        switch (m_in.Below(5)) {
            case 0: m_source->m_bAnimate = m_in.Flag(); break;
            case 1: m_source->SetDelayTime(Small(1, 120)); break;
            case 2: m_source->SetEffectParams(Small(-1, 6), Small(0, 3), Small(-2, 4)); break;
            // The mask keeps the time clear of 0xFFFFFFFF, which would select the tick count.
            case 3: m_source->m_dwFixedTime = m_in.U32() & 0x7FFFFFFF; break;
            default:
                // Results are ignored because the model reads the source's members instead. While
                // the source is animated, a changed count moves its base time and base index,
                // which is how a follower gets to see new ones.
                m_source->InitBufferList(Small(1, 4), 8);
                m_source->UpdateBufferCount(Small(1, 8));
                break;
        }
    }

    void Lock() {
        // The step of the sync source, as the library takes it.
        if (m_source != nullptr && m.lists && m_source->m_bAnimate) {
            // Copied before the call, and only from an animated source. Count, marks and lists
            // stay the follower's own, while a jump offset it built up earlier is overwritten.
            m.baseTime = m_source->m_dwBaseTime;
            m.baseIndex = m_source->m_nBaseIndex;
            m.delay = m_source->m_nDelayTime;
            m.period = m_source->m_nEffectPeriod;
            m.window = m_source->m_nEffectWindow;
            m.jumpStep = m_source->m_nJumpStep;
            m.jumpOffset = m_source->m_nJumpOffset;
        }
        const bool failMap = m_in.Below(8) == 0;
        // An address and sizes that Lock would not hand out, so outputs left alone can be told
        // from outputs set to null and 0.
        void* const sentinel = &m_in;
        void* storage = sentinel;
        int32_t w = -7, h = -7;
        if (failMap) kro::fault::FailNth(kro::fault::Op::MapView, 1);
        const bool result = m_gif->Lock(&storage, &w, &h);
        kro::fault::FailNth(kro::fault::Op::MapView, 0);

        if (!m.lists) {
            KRO_FUZZ_CHECK(!result && storage == sentinel && w == -7 && h == -7, result, w);
            return;
        }
        const uint32_t now = m_gif->m_dwFixedTime;
        // A clock behind the base pulls the base back to now, which makes the elapsed time 0
        // instead of a huge unsigned value.
        if (now < m.baseTime) m.baseTime = now;
        const uint32_t diff = now - m.baseTime;
        const uint32_t steps = diff / static_cast<uint32_t>(m.delay);
        int32_t position = m.baseIndex;
        // With delay 33, 100 elapsed gives 3 steps; jump offset 2 and base 1 make 6, which is
        // position 2 of 4. The sum is unsigned, so a negative base still lands inside the count.
        // Without animation the base is used as it is, even out of range.
        if (m_gif->m_bAnimate)
            position = static_cast<int32_t>(
                (steps + static_cast<uint32_t>(m.jumpOffset) + static_cast<uint32_t>(m.baseIndex)) %
                static_cast<uint32_t>(m.count));
        // The same position means nothing new: the outputs stay untouched and no effect is tried,
        // so the jump offset does not grow.
        if (position == m.curIndex) {
            KRO_FUZZ_CHECK(!result && storage == sentinel && w == -7 && h == -7, result, position);
            Compare();
            return;
        }
        const std::vector<kro::ImageBuffer*>* list = &m.frames;
        // The marks are tested on the steps without the jump offset, and the grown offset affects
        // later calls only, since position is already fixed.
        if (m_gif->m_bEnableEffect && EffectHit(m, steps)) {
            m.jumpOffset =
                static_cast<int32_t>(static_cast<uint32_t>(m.jumpOffset) + static_cast<uint32_t>(m.jumpStep));
            list = &m.effects;
        }
        // Set before the outcome is known, so a failed swap-in also uses up the position and the
        // next Lock there reports nothing new.
        m.curIndex = position;
        // An unanimated base can be negative or past the list; such a position counts as empty,
        // and Lock then succeeds with null storage and size 0.
        kro::ImageBuffer* entry = position >= 0 && position < m.maxCount ? (*list)[position] : nullptr;
        if (entry == nullptr) {
            KRO_FUZZ_CHECK(result && storage == nullptr && w == 0 && h == 0, result, position);
            m_gif->Unlock();
        } else if (result) {
            // The entry is resident and what it hands out is what the host got.
            KRO_FUZZ_CHECK(!entry->NeedsSwapIn(), position, 0);
            KRO_FUZZ_CHECK(storage == entry->GetStorage() && w == m.w && h == m.h, w, h);
            m_gif->Unlock();
        } else {
            // Only a failed swap-in refuses a selected entry.
            KRO_FUZZ_CHECK(failMap && storage == nullptr && w == 0 && h == 0, failMap, position);
            KRO_FUZZ_CHECK(entry->NeedsSwapIn(), position, 0);
        }
        Compare();
    }

    // Delay, effect parameters and marks are not compared here; a mismatch in them shows through
    // the positions and lists later Locks choose.
    void Compare() {
        KRO_FUZZ_CHECK(m_gif->m_nCurIndex == m.curIndex, m_gif->m_nCurIndex, m.curIndex);
        KRO_FUZZ_CHECK(m_gif->m_nJumpOffset == m.jumpOffset, m_gif->m_nJumpOffset, m.jumpOffset);
        KRO_FUZZ_CHECK(m_gif->m_nBufferCount == m.count, m_gif->m_nBufferCount, m.count);
        KRO_FUZZ_CHECK(m_gif->m_nBufferMaxCount == m.maxCount, m_gif->m_nBufferMaxCount, m.maxCount);
        KRO_FUZZ_CHECK(m_gif->m_nBaseIndex == m.baseIndex, m_gif->m_nBaseIndex, m.baseIndex);
        KRO_FUZZ_CHECK(m_gif->m_dwBaseTime == m.baseTime, m_gif->m_dwBaseTime, m.baseTime);
        KRO_FUZZ_CHECK(
            m_gif->GetWidth() == m.w && m_gif->GetHeight() == m.h && m_gif->GetBytesPerPixel() == m.bpp,
            m_gif->GetWidth(), m.w);
    }

    Input& m_in;
    IBufferAllocator* m_alloc;
    std::vector<kro::ImageBuffer*> m_pool;
    kro::FrameBuffer* m_gif = nullptr;
    kro::FrameBuffer* m_source = nullptr;
    bool m_releaseBuffer = false;
    Model m;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro_fuzz::SetUpLibrary();
    Input in(data, size);
    {
        // The inner scope makes the destructor's checks part of every input, and nothing in the
        // session carries over to the next one.
        Session session(in);
        for (int steps = 0; steps < 300 && !in.Empty(); ++steps) session.Step();
    }
    return 0;
}
