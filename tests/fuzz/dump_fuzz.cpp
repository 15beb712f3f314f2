// DumpToFile of every storage kind, read back: the bitmap is parsed here and
// every header field, palette entry, pixel byte and padding byte compared
// with the buffer's bytes. A dump that cannot be whole (a failed swap-in, a
// file that cannot be created) answers false and leaves no file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KroBufferAllocator.h"
#include "image/image_buffer.h"
#include "platform/fault.h"
#include "support/fuzz_input.h"

namespace {

using kro_fuzz::Input;

// Run draws a storage kind, a size and pixel bytes from the fuzz input, writes the bytes through
// Lock in the layout of that kind, and keeps its own copy in file order. The file is judged by
// that copy, so the buffer can be released before the parsing starts. Le and ReadFile do the
// parsing with the standard library alone. The entry point reuses one allocator and one path for
// up to four runs per input, then checks that the library's live counts are back to zero.
uint32_t Le(const std::vector<uint8_t>& f, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(f[at + i]) << (8 * i);
    return v;
}

// An empty result alone is ambiguous, so pExists tells an empty file from a missing one; Run needs
// that to prove a failed dump left nothing.
std::vector<uint8_t> ReadFile(const std::string& path, bool* pExists) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    *pExists = f != nullptr;
    if (f == nullptr) return bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// Gives 0 for a pixel size without a planar layout. Run divides by the result, so it asks only for
// the sizes in kPlanarBpp.
int PlaneCount(int32_t bpp) { return bpp == 3 || bpp == 6 ? 3 : (bpp == 4 || bpp == 8 ? 4 : 0); }

// The order matters: Run treats everything from kMapped on as file-mapped, and kKinds, the number
// of kinds to draw from, has to stay last.
enum Kind { kContiguous, kChunked, kPlanar, kMapped, kMappedSwapped, kMappedChunked, kKinds };

void Run(Input& in, IBufferAllocator* alloc, const std::string& path) {
    const Kind kind = static_cast<Kind>(in.Below(kKinds));
    const int32_t w = 1 + static_cast<int32_t>(in.Below(40));
    const int32_t h = 1 + static_cast<int32_t>(in.Below(40));
    int32_t bpp = 1 + static_cast<int32_t>(in.Below(8));
    static const int32_t kPlanarBpp[] = {3, 4, 6, 8};
    if (kind == kPlanar) bpp = kPlanarBpp[in.Below(4)];
    const int32_t storageKind =
        kind == kChunked || kind == kMappedChunked ? Chunked : (kind == kPlanar ? Planar : Contiguous);
    const bool mapped = kind >= kMapped;
    IImageBuffer* out = nullptr;
    const KroStatus status = mapped ? alloc->CreateFileMappingImageBuffer(&out, w, h, bpp, storageKind)
                                    : alloc->CreateImageBuffer(&out, w, h, bpp, storageKind);
    KRO_FUZZ_CHECK(status == KRO_S_OK, status, kind);
    auto* buffer = static_cast<kro::ImageBuffer*>(out);

    // The image's bytes as the file must show them: rows of w x bpp bytes,
    // a pixel's bytes in the order the buffer holds them.
    const size_t rowBytes = static_cast<size_t>(w) * bpp;
    std::vector<uint8_t> pixels(rowBytes * h);
    // The input may run out before the image is full; the rest then gets a fixed pattern rather
    // than one constant value, so misplaced bytes still show.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = in.Empty() ? static_cast<uint8_t>(i * 31) : in.Byte();
    void* storage = nullptr;
    int32_t lw = 0, lh = 0;
    KRO_FUZZ_CHECK(buffer->Lock(&storage, &lw, &lh), 0, 0);
    if (storageKind == Contiguous) {
        std::memcpy(storage, pixels.data(), pixels.size());
    } else if (storageKind == Chunked) {
        // Lock hands out a table of row pointers for this kind, so each row is copied by itself.
        for (int32_t r = 0; r < h; ++r)
            std::memcpy(static_cast<uint8_t**>(storage)[r], &pixels[r * rowBytes], rowBytes);
    } else {
        // Lock hands out plane pointers here, and sample is the bytes per sample. With bpp 6 it is
        // 2, so byte k = 3 of pixel 2 goes to plane 1 at offset 2 * 2 + 1 = 5 and comes from
        // pixels[15].
        const int sample = bpp / PlaneCount(bpp);
        for (size_t px = 0; px < static_cast<size_t>(w) * h; ++px)
            for (int k = 0; k < bpp; ++k)
                static_cast<uint8_t**>(storage)[k / sample][px * sample + k % sample] = pixels[px * bpp + k];
    }
    buffer->Unlock();
    if (kind == kMappedSwapped) {
        buffer->AddRef();
        buffer->Release();  // one reference left: swapped out
        KRO_FUZZ_CHECK(buffer->NeedsSwapIn(), 0, 0);
    }

    // Sometimes the dump cannot be whole.
    const uint32_t fault = in.Below(6);
    // A failed view can only spoil a dump that has to swap in, so a draw of 0 with another kind is
    // an ordinary dump.
    const bool failSwap = fault == 0 && kind == kMappedSwapped;
    const bool failCreate = fault == 1;
    if (failSwap) kro::fault::FailNth(kro::fault::Op::MapView, 1);
    if (failCreate) kro::fault::FailNth(kro::fault::Op::File, 1);
    const bool result = buffer->DumpToFile(path.c_str());
    // Both faults are cleared even if the dump never reached them, or one could fire in a later
    // run.
    kro::fault::FailNth(kro::fault::Op::MapView, 0);
    kro::fault::FailNth(kro::fault::Op::File, 0);
    bool exists = false;
    const std::vector<uint8_t> file = ReadFile(path, &exists);
    // Every run uses the same path; a leftover file would make a later failed dump look as if it
    // had written one.
    std::remove(path.c_str());
    KRO_FUZZ_CHECK(buffer->Release() == 0, 0, 0);
    if (failSwap || failCreate) {
        KRO_FUZZ_CHECK(!result && !exists, result, exists);
        return;
    }
    KRO_FUZZ_CHECK(result && exists, result, exists);

    // Rows are padded to a multiple of 4: w = 5 with bpp 3 gives 15 bytes, and (15 + 3) & ~3 = 16.
    const uint32_t stride = static_cast<uint32_t>((rowBytes + 3) & ~size_t{3});
    // The two headers take 14 + 40 bytes; one-byte pixels add a palette of 256 * 4 = 1024.
    const uint32_t header = bpp == 1 ? 1078 : 54;
    const uint32_t imageSize = stride * static_cast<uint32_t>(h);
    KRO_FUZZ_CHECK(file.size() == header + imageSize, static_cast<long long>(file.size()),
                   header + imageSize);
    KRO_FUZZ_CHECK(Le(file, 0, 2) == 0x4D42 && Le(file, 2, 4) == file.size() && Le(file, 6, 4) == 0, 0, 0);
    KRO_FUZZ_CHECK(Le(file, 10, 4) == header && Le(file, 14, 4) == 40, Le(file, 10, 4), 0);
    // The negative height marks the rows as stored top-down, which is why the loop below compares
    // file row r with image row r.
    KRO_FUZZ_CHECK(static_cast<int32_t>(Le(file, 18, 4)) == w && static_cast<int32_t>(Le(file, 22, 4)) == -h,
                   w, h);
    KRO_FUZZ_CHECK(Le(file, 26, 2) == 1 && Le(file, 28, 2) == static_cast<uint32_t>(bpp * 8), Le(file, 28, 2),
                   bpp);
    KRO_FUZZ_CHECK(Le(file, 30, 4) == 0 && Le(file, 34, 4) == imageSize, Le(file, 34, 4), imageSize);
    for (size_t at = 38; at < 54; ++at) KRO_FUZZ_CHECK(file[at] == 0, static_cast<long long>(at), file[at]);
    // Each palette entry repeats i in its three colour bytes and leaves the fourth 0, so entry 200
    // reads as 0x00C8C8C8.
    if (bpp == 1)
        for (uint32_t i = 0; i < 256; ++i)
            KRO_FUZZ_CHECK(Le(file, 54 + 4 * i, 4) == (i | i << 8 | i << 16), i, Le(file, 54 + 4 * i, 4));
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* row = &file[header + static_cast<size_t>(r) * stride];
        KRO_FUZZ_CHECK(std::memcmp(row, &pixels[r * rowBytes], rowBytes) == 0, r, kind);
        for (size_t pad = rowBytes; pad < stride; ++pad)
            KRO_FUZZ_CHECK(row[pad] == 0, r, static_cast<long long>(pad));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kro_fuzz::SetUpLibrary();
    // Created on the first input and kept for the life of the process; the process id in the path
    // keeps parallel fuzzers out of each other's files.
    static IBufferAllocator* alloc = CreateKroBufferAllocator();
    static const std::string path = "/tmp/kro-fuzz-dump-" + std::to_string(getpid()) + ".bmp";
    Input in(data, size);
    for (int dumps = 0; dumps < 4 && !in.Empty(); ++dumps) Run(in, alloc, path);
    using kro::fault::Live;
    // Checked after failed dumps as well, so an error path that keeps a view or a file open is
    // caught here.
    for (Live live : {Live::Pages, Live::Sections, Live::Views, Live::Files})
        KRO_FUZZ_CHECK(kro::fault::LiveCount(live) == 0, static_cast<int>(live), kro::fault::LiveCount(live));
    return 0;
}
