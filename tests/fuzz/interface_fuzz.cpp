// The whole public interface driven by the fuzzer's bytes against a shadow
// model of every buffer's bytes: creation of every storage kind (in process
// memory and file-mapped), AddRef and Release (down to 1, which swaps a
// file-mapped buffer out), Lock / write / Unlock, CopyImageData in and out at
// any offset and length, failed swap-ins, and encode buffers. The host's
// memory for a copy is exactly what a sound copy may touch, so that
// AddressSanitizer reports a single byte too far.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "KroBufferAllocator.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "support/fuzz_input.h"

namespace {

using kro_fuzz::Input;

// The longest row, 262144 bytes, for which MustCreate expects chunked storage. Create's own sizes
// stay far below it, at most 1055 * 4 = 4220 bytes a row.
constexpr uint32_t kChunkBudget = 0x40000;

// The model of one buffer. refs mirrors the references the session holds and starts at 1 for the
// one that creation gives. Planar images fill planes and leave bytes empty, so Size() is 0 for
// them.
struct Image {
    kro::ImageBuffer* buffer = nullptr;
    int32_t refs = 1;
    int32_t kind = Contiguous;
    bool fileMapped = false;
    uint32_t w = 0, h = 0, bpp = 0;
    std::vector<uint8_t> bytes;                // rows packed (contiguous, chunked)
    std::vector<std::vector<uint8_t>> planes;  // planar
    uint64_t Size() const { return bytes.size(); }
    bool Swappable() const { return fileMapped && kind == Contiguous; }
};

struct Encoded {
    IEncodeBuffer* buffer = nullptr;
    int32_t refs = 1;
    std::vector<uint8_t> bytes;
};

int PlaneCount(uint32_t bpp) { return bpp == 3 || bpp == 6 ? 3 : (bpp == 4 || bpp == 8 ? 4 : 0); }

// Whether the library must create this buffer (the switch is on, so every
// kind is passed on); sizes are small enough that memory never runs out.
bool MustCreate(int32_t kind, uint32_t w, uint32_t h, uint32_t bpp) {
    switch (kind) {
        case Contiguous: return uint64_t{w} * h * bpp != 0;
        case Chunked: return w != 0 && h != 0 && bpp != 0 && uint64_t{w} * bpp <= kChunkBudget;
        // Width and height don't count here: a 0 x 5 planar image at 3 bytes per pixel must be
        // created, with empty planes. The code that reads or writes planes therefore checks for
        // empty ones first.
        case Planar: return PlaneCount(bpp) != 0;
        default: return false;
    }
}

// The byte at i is seed + 7 * i modulo 256, so seed 250 gives 250, 1, 8. Neighbouring bytes
// differ, and a copy shifted by one byte shows up in the comparison.
void Fill(uint8_t* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}

// Runs one input: Step picks an operation, which acts on the library and the model alike and
// compares them. The destructor then gives back what is left. Images and encode buffers hold raw
// pointers, so the references counted in refs are the session's to release.
class Session {
public:
    explicit Session(Input& in) : m_in(in), m_alloc(CreateKroBufferAllocator()) {
        KRO_FUZZ_CHECK(m_alloc != nullptr, 0, 0);
    }
    ~Session() {
        // Contents are compared while a reference still keeps the buffer alive, then the remaining
        // references are released and the returned count must match refs down to 0. KRO_FUZZ_CHECK
        // evaluates its condition once, so the decrement inside it happens once.
        for (Image& image : m_images) {
            VerifyAll(image);
            while (image.refs > 0) KRO_FUZZ_CHECK(image.buffer->Release() == --image.refs, image.refs, 0);
        }
        for (Encoded& e : m_encoded)
            while (e.refs > 0) KRO_FUZZ_CHECK(e.buffer->Release() == --e.refs, e.refs, 0);
        DeleteKroBufferAllocator(m_alloc);
        using kro::fault::Live;
        // Counted after the allocator is gone, when the session holds no buffer, so a page,
        // section, view or file still live is a leak.
        for (Live live : {Live::Pages, Live::Sections, Live::Views, Live::Files})
            KRO_FUZZ_CHECK(kro::fault::LiveCount(live) == 0, static_cast<int>(live),
                           kro::fault::LiveCount(live));
    }

    void Step() {
        switch (m_in.Below(9)) {
            case 0: Create(); break;
            case 1: AddRef(); break;
            case 2: Release(); break;
            case 3: LockAndWrite(); break;
            case 4: Copy(); break;
            case 5: FailedSwapIn(); break;
            case 6: EncodeBuffer(); break;
            case 7:
                if (Image* image = Pick()) VerifyAll(*image);
                break;
            default: Copy(); break;
        }
    }

private:
    // Null without images, and then no input byte is used. The pointer goes into m_images, where a
    // push_back in Create may move the elements, so it must not be kept beyond the step.
    Image* Pick() { return m_images.empty() ? nullptr : &m_images[m_in.Below(m_images.size())]; }

    void Create() {
        if (m_images.size() >= 8) return;
        const bool fileMapped = m_in.Flag();
        const int32_t kind = static_cast<int32_t>(m_in.Below(4));  // 3: no such kind
        uint32_t w, h, bpp = m_in.Below(9);
        // Up to 1055 * 300 * 4 = 1266000 bytes, nearly five times kChunkBudget. The other branch
        // stays at 69 x 69 or less and includes zero sizes, which contiguous and chunked storage
        // must refuse.
        if (m_in.Below(4) == 0) {  // rows long enough for few rows per chunk, and several chunks
            w = 256 + m_in.Below(800);
            h = 1 + m_in.Below(300);
            bpp = 4;
        } else {
            w = m_in.Below(70);
            h = m_in.Below(70);
        }
        IImageBuffer* out = nullptr;
        const KroStatus status = fileMapped ? m_alloc->CreateFileMappingImageBuffer(&out, w, h, bpp, kind)
                                            : m_alloc->CreateImageBuffer(&out, w, h, bpp, kind);
        const bool must = MustCreate(kind, w, h, bpp);
        KRO_FUZZ_CHECK((status == KRO_S_OK) == must, status, kind);
        if (!must) {
            KRO_FUZZ_CHECK(status == BUFFER_E_CREATE_FAILED && out == nullptr, status, 0);
            return;
        }
        Image image;
        image.buffer = static_cast<kro::ImageBuffer*>(out);
        image.kind = kind;
        image.fileMapped = fileMapped;
        image.w = w;
        image.h = h;
        image.bpp = bpp;
        KRO_FUZZ_CHECK(image.buffer->m_nStorageKind == kind, image.buffer->m_nStorageKind, kind);
        if (kind == Planar) {
            // Bytes per sample: 10 x 5 at 6 bytes per pixel becomes three planes of 10 * 5 * 2 =
            // 100 bytes.
            const uint64_t sample = bpp == 6 || bpp == 8 ? 2 : 1;
            image.planes.assign(PlaneCount(bpp), std::vector<uint8_t>(uint64_t{w} * h * sample));
        } else {
            image.bytes.assign(uint64_t{w} * h * bpp, 0);
        }
        m_images.push_back(std::move(image));
        VerifyAll(m_images.back());  // every kind starts zero-filled
    }

    void AddRef() {
        Image* image = Pick();
        if (image == nullptr || image->refs > 100) return;
        KRO_FUZZ_CHECK(image->buffer->AddRef() == ++image->refs, image->refs, 0);
    }

    // Never the last reference here: the session ends with those.
    void Release() {
        Image* image = Pick();
        if (image == nullptr || image->refs < 2) return;
        KRO_FUZZ_CHECK(image->buffer->Release() == --image->refs, image->refs, 0);
        if (image->refs == 1 && image->Swappable())
            KRO_FUZZ_CHECK(image->buffer->NeedsSwapIn(), 0, 0);  // swapped out with one reference left
    }

    // Through the pointer Lock hands out: checks every byte it reaches, then
    // writes a range of one row, one plane or the block.
    void LockAndWrite() {
        Image* image = Pick();
        if (image == nullptr) return;
        void* storage = nullptr;
        int32_t w = -1, h = -1;
        KRO_FUZZ_CHECK(image->buffer->Lock(&storage, &w, &h), 0, 0);
        KRO_FUZZ_CHECK(w == static_cast<int32_t>(image->w) && h == static_cast<int32_t>(image->h), w, h);
        KRO_FUZZ_CHECK(!image->buffer->NeedsSwapIn(), 0, 0);
        // Compared before the write, so that bytes lost in a swap are noticed before Fill can
        // cover them.
        CheckThroughStorage(*image, storage);
        const uint8_t seed = m_in.Byte();
        if (image->kind == Contiguous) {
            // at is below the size and n at most what follows it: for 100 bytes and at 90, n is 0
            // to 10. Size() isn't 0 here, because MustCreate expects empty contiguous images to be
            // refused.
            const uint64_t at = m_in.Below(static_cast<uint32_t>(image->Size()));
            const uint64_t n = m_in.Below(static_cast<uint32_t>(image->Size() - at + 1));
            Fill(static_cast<uint8_t*>(storage) + at, n, seed);
            Fill(image->bytes.data() + at, n, seed);
        } else if (image->kind == Chunked) {
            // Storage is a table of row pointers, and rows in different chunks need not be
            // adjacent, so the range stays within one row. The model packs its rows, hence row *
            // rowBytes.
            const uint32_t row = m_in.Below(image->h);
            const uint64_t rowBytes = uint64_t{image->w} * image->bpp;
            const uint64_t at = m_in.Below(static_cast<uint32_t>(rowBytes));
            const uint64_t n = m_in.Below(static_cast<uint32_t>(rowBytes - at + 1));
            Fill(static_cast<uint8_t**>(storage)[row] + at, n, seed);
            Fill(image->bytes.data() + row * rowBytes + at, n, seed);
        } else if (!image->planes[0].empty()) {
            const uint32_t p = m_in.Below(image->planes.size());
            const uint64_t size = image->planes[p].size();
            const uint64_t at = m_in.Below(static_cast<uint32_t>(size));
            const uint64_t n = m_in.Below(static_cast<uint32_t>(size - at + 1));
            Fill(static_cast<uint8_t**>(storage)[p] + at, n, seed);
            Fill(image->planes[p].data() + at, n, seed);
        }
        KRO_FUZZ_CHECK(image->buffer->Unlock(), 0, 0);
    }

    void CheckThroughStorage(const Image& image, void* storage) {
        if (image.kind == Contiguous) {
            KRO_FUZZ_CHECK(std::memcmp(storage, image.bytes.data(), image.bytes.size()) == 0, 0, 0);
        } else if (image.kind == Chunked) {
            const uint64_t rowBytes = uint64_t{image.w} * image.bpp;
            for (uint32_t r = 0; r < image.h; ++r)
                KRO_FUZZ_CHECK(std::memcmp(static_cast<uint8_t**>(storage)[r],
                                           image.bytes.data() + r * rowBytes, rowBytes) == 0,
                               r, 0);
        } else {
            // The planes have equal sizes, so the loop can stop at the first empty one; with zero
            // width or height it compares nothing.
            for (size_t p = 0; p < image.planes.size() && !image.planes[p].empty(); ++p)
                KRO_FUZZ_CHECK(std::memcmp(static_cast<uint8_t**>(storage)[p], image.planes[p].data(),
                                           image.planes[p].size()) == 0,
                               static_cast<long long>(p), 0);
        }
    }

    // Compares the whole image with the model. Planar storage goes through Lock because
    // CopyImageData refuses it, as Copy expects. For the other kinds the copy also brings a
    // swapped-out buffer back, so a check changes the state that FailedSwapIn later finds.
    void VerifyAll(Image& image) {
        if (image.kind == Planar) {
            void* storage = nullptr;
            int32_t w = 0, h = 0;
            KRO_FUZZ_CHECK(image.buffer->Lock(&storage, &w, &h), 0, 0);
            CheckThroughStorage(image, storage);
            image.buffer->Unlock();
            return;
        }
        std::unique_ptr<uint8_t[]> out(new uint8_t[image.Size()]);
        IImageBuffer* target = image.buffer;
        KRO_FUZZ_CHECK(m_alloc->CopyImageData(&target, out.get(), 0, image.Size(), true) == KRO_S_OK, 0, 0);
        KRO_FUZZ_CHECK(std::memcmp(out.get(), image.bytes.data(), image.Size()) == 0, 0, 0);
    }

    // Offsets and lengths of every sort, near the edges and far beyond.
    int32_t AnyOffset(uint64_t size) {
        switch (m_in.Below(4)) {
            case 0: return static_cast<int32_t>(m_in.U32());
            // For a size of 100 this gives 96 to 104, either side of the last accepted offset,
            // 100.
            case 1: return static_cast<int32_t>(size) + static_cast<int32_t>(m_in.Below(9)) - 4;
            default: return static_cast<int32_t>(m_in.Below(static_cast<uint32_t>(size) + 1));
        }
    }
    uint64_t AnyLength(uint64_t size) {
        switch (m_in.Below(4)) {
            case 0: return m_in.U64();
            // Lengths so near 2^64 can make offset + length wrap: 10 + (2^64 - 1) becomes 9, which
            // would pass a naive end check.
            case 1: return UINT64_MAX - m_in.Below(4);
            default: return m_in.Below(static_cast<uint32_t>(size) + 9);
        }
    }

    void Copy() {
        Image* image = Pick();
        if (image == nullptr) return;
        const bool out = m_in.Flag();
        const uint64_t size = image->kind == Planar ? 0 : image->Size();
        const int32_t offset = AnyOffset(size);
        const uint64_t length = AnyLength(size);
        // An offset equal to the size is still inside and copies nothing. With size 100, offset 90
        // and length 50, touched is 10; a negative offset, one past the end or a planar image must
        // yield E_POINTER and touch nothing.
        const bool inside = image->kind != Planar && offset >= 0 && static_cast<uint64_t>(offset) <= size;
        // A sound copy touches exactly this much of the host's memory.
        const uint64_t touched =
            inside ? std::min<uint64_t>(length, size - static_cast<uint64_t>(offset)) : 0;
        std::unique_ptr<uint8_t[]> host(new uint8_t[touched]);
        const uint8_t seed = m_in.Byte();
        Fill(host.get(), touched, seed);
        IImageBuffer* target = image->buffer;
        const KroStatus status = m_alloc->CopyImageData(&target, host.get(), offset, length, out);
        KRO_FUZZ_CHECK(status == (inside ? KRO_S_OK : E_POINTER), status, offset);
        if (!inside) return;
        if (image->Swappable()) KRO_FUZZ_CHECK(!image->buffer->NeedsSwapIn(), 0, 0);  // resident afterwards
        uint8_t* shadow = image->bytes.data() + offset;
        if (out)
            KRO_FUZZ_CHECK(std::memcmp(host.get(), shadow, touched) == 0, offset,
                           static_cast<long long>(touched));
        else
            std::memcpy(shadow, host.get(), touched);
    }

    // The next mapping fails: a swapped-out buffer stays out and unchanged,
    // a resident one does not notice.
    void FailedSwapIn() {
        Image* image = Pick();
        if (image == nullptr || image->kind == Planar) return;
        // Read before the copy, which would bring the buffer back if the fault did not strike; the
        // checks below compare against this earlier state.
        const bool out = image->buffer->NeedsSwapIn();
        kro::fault::FailNth(m_in.Flag() ? kro::fault::Op::MapView : kro::fault::Op::CommitView, 1);
        uint8_t byte = 0;
        IImageBuffer* target = image->buffer;
        const KroStatus status = m_alloc->CopyImageData(&target, &byte, 0, image->Size() ? 1 : 0, true);
        void* storage = nullptr;
        int32_t w = 0, h = 0;
        const bool locked = status == KRO_S_OK && image->buffer->Lock(&storage, &w, &h);
        if (locked) image->buffer->Unlock();
        // A resident buffer maps nothing and leaves the fault armed, so both are cleared before a
        // later step can run into it.
        kro::fault::FailNth(kro::fault::Op::MapView, 0);
        kro::fault::FailNth(kro::fault::Op::CommitView, 0);
        KRO_FUZZ_CHECK((status == KRO_S_OK) == !out, status, out);
        KRO_FUZZ_CHECK(locked == !out, locked, out);
        KRO_FUZZ_CHECK(image->buffer->NeedsSwapIn() == out, out, 0);
        if (!out && image->Size() != 0) KRO_FUZZ_CHECK(byte == image->bytes[0], byte, image->bytes[0]);
    }

    void EncodeBuffer() {
        if (!m_encoded.empty() && m_in.Flag()) {
            Encoded& e = m_encoded[m_in.Below(m_encoded.size())];
            void* data = nullptr;
            int32_t size = -1;
            KRO_FUZZ_CHECK(e.buffer->Lock(&data, &size), 0, 0);
            KRO_FUZZ_CHECK(size == static_cast<int32_t>(e.bytes.size()) && e.buffer->GetSize() == size, size,
                           0);
            // An empty vector's data() may be null, which memcmp must not be given even for length
            // 0, so empty buffers skip the comparison.
            KRO_FUZZ_CHECK(e.bytes.empty() || std::memcmp(data, e.bytes.data(), e.bytes.size()) == 0, 0, 0);
            const uint8_t seed = m_in.Byte();
            Fill(static_cast<uint8_t*>(data), e.bytes.size(), seed);
            Fill(e.bytes.data(), e.bytes.size(), seed);
            e.buffer->Unlock();
            if (m_in.Flag()) {
                KRO_FUZZ_CHECK(e.buffer->AddRef() == ++e.refs, e.refs, 0);
            } else if (e.refs > 1) {
                KRO_FUZZ_CHECK(e.buffer->Release() == --e.refs, e.refs, 0);
            }
            return;
        }
        if (m_encoded.size() >= 4) return;
        const uint32_t size = m_in.Below(4097);
        Encoded e;
        KRO_FUZZ_CHECK(m_alloc->CreateEncodeBuffer(&e.buffer, size) == KRO_S_OK, size, 0);
        KRO_FUZZ_CHECK(e.buffer->GetSize() == static_cast<int32_t>(size), size, 0);
        e.bytes.assign(size, 0);
        // malloc's block has no defined contents: the model starts from ours.
        void* data = nullptr;
        int32_t n = 0;
        e.buffer->Lock(&data, &n);
        if (size != 0) std::memset(data, 0, size);
        e.buffer->Unlock();
        // Copies the pointer along with refs = 1. Encoded releases nothing when destroyed, so the
        // local going away leaves the count alone.
        m_encoded.push_back(e);
    }

    Input& m_in;
    IBufferAllocator* m_alloc;
    std::vector<Image> m_images;
    std::vector<Encoded> m_encoded;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro_fuzz::SetUpLibrary();
    Input in(data, size);
    {
        // The inner scope destroys the session before the return, so the destructor's checks
        // belong to this input.
        Session session(in);
        // Ends with the input, because exhausted reads answer 0 and Step would then choose Create
        // each time. 200 steps bound the work done for long inputs.
        for (int steps = 0; steps < 200 && !in.Empty(); ++steps) session.Step();
    }
    return 0;
}
