// A host that fills buffers of one kind until the library refuses one: run
// by commit_limit_test.cpp in a child that a memory cgroup without swap
// holds. argv[1] is the kind (contiguous, chunked, planar, encode, mapped),
// argv[2] the MiB the host first takes and touches for itself. It creates
// 4000 x 3000 x 4 buffers (encode buffers of the same size), writing every
// byte of each at once, until a create fails; then every byte kept must be
// as written (file-mapped ones also after a swap-out and a swap-in), and
// after one release the next create must succeed. Only the
// public interface, as a host uses it. Prints "reached N" (the buffers held
// when one was refused) and exits 0; each failed check exits with its code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CZEMImageBuffer.h"
#include "KroBufferAllocator.h"

namespace {

constexpr int32_t kW = 4000, kH = 3000, kBpp = 4;
constexpr uint64_t kBytes = uint64_t{kW} * kH * kBpp;
// Beyond any group the test makes: reaching it means nothing was refused.
constexpr int kMost = 400;

void Check(bool ok, int code, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "commit host: %s (exit %d)\n", what, code);
    std::_Exit(code);
}

// One buffer of the kind under test and where its bytes lie.
struct Held {
    IImageBuffer* image = nullptr;
    IEncodeBuffer* encode = nullptr;
    std::vector<std::pair<uint8_t*, uint64_t>> pieces;
};

// The bytes of a held buffer as the host reaches them: the pixel base, the
// rows of a chunked image, the planes of a planar one, the encode block.
std::vector<std::pair<uint8_t*, uint64_t>> Pieces(IImageBuffer* b, int32_t kind) {
    void* storage = nullptr;
    Check(b->Lock(&storage, nullptr, nullptr), 10, "a buffer did not lock");
    b->Unlock();  // the storage stays: nothing swaps a buffer of one owner out here
    std::vector<std::pair<uint8_t*, uint64_t>> pieces;
    if (kind == Chunked) {
        auto** rows = static_cast<uint8_t**>(storage);
        for (int32_t r = 0; r < kH; ++r) pieces.emplace_back(rows[r], uint64_t{kW} * kBpp);
    } else if (kind == Planar) {
        auto** planes = static_cast<uint8_t**>(storage);
        for (int p = 0; p < kBpp; ++p) pieces.emplace_back(planes[p], uint64_t{kW} * kH);
    } else {
        pieces.emplace_back(static_cast<uint8_t*>(storage), kBytes);
    }
    return pieces;
}

// Writes (or checks) the buffer's own pattern over every byte of it.
bool Pattern(const Held& held, uint64_t seed, bool bWrite) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (const auto& piece : held.pieces) {
        for (uint64_t at = 0; at + 8 <= piece.second; at += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            if (bWrite)
                std::memcpy(piece.first + at, &x, 8);
            else if (std::memcmp(piece.first + at, &x, 8) != 0)
                return false;
        }
    }
    return true;
}

bool Create(IBufferAllocator* allocator, const std::string& kind, Held* held) {
    *held = Held{};
    if (kind == "encode") {
        const KroStatus status = allocator->CreateEncodeBuffer(&held->encode, static_cast<uint32_t>(kBytes));
        if (status != KRO_S_OK) {
            Check(status == BUFFER_E_CREATE_FAILED && held->encode == nullptr, 12, "a refusal's status");
            return false;
        }
        void* data = nullptr;
        int32_t size = 0;
        Check(held->encode->Lock(&data, &size) && size == static_cast<int32_t>(kBytes), 11,
              "no encode block");
        held->encode->Unlock();
        held->pieces.emplace_back(static_cast<uint8_t*>(data), kBytes);
        return true;
    }
    const int32_t asked = kind == "chunked" ? Chunked : kind == "planar" ? Planar : Contiguous;
    const KroStatus status = kind == "mapped"
                                 ? allocator->CreateFileMappingImageBuffer(&held->image, kW, kH, kBpp, asked)
                                 : allocator->CreateImageBuffer(&held->image, kW, kH, kBpp, asked);
    if (status != KRO_S_OK) {
        Check(status == BUFFER_E_CREATE_FAILED && held->image == nullptr, 12, "a refusal's status");
        return false;
    }
    const int32_t granted = static_cast<CZEMImageBuffer*>(held->image)->m_nStorageKind;
    Check(granted == asked, 13, "the kind asked was not granted (is EnableChunkAllocate on?)");
    held->pieces = Pieces(held->image, granted);
    return true;
}

void Free(Held& held) {
    if (held.image != nullptr) held.image->Release();
    if (held.encode != nullptr) held.encode->Release();
    held = Held{};
}

}  // namespace

int main(int argc, char** argv) {
    Check(argc == 3, 2, "usage: commit_host KIND HOST-MIB");
    const std::string kind = argv[1];
    const uint64_t own = std::strtoull(argv[2], nullptr, 10) << 20;
    // The host's own memory, touched, before it asks the library for any.
    auto* mine = static_cast<uint8_t*>(own != 0 ? std::malloc(own) : nullptr);
    Check(own == 0 || mine != nullptr, 3, "the host's own memory");
    if (mine != nullptr) std::memset(mine, 0x5A, own);
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    Check(allocator != nullptr, 4, "no allocator");
    std::vector<Held> held;
    for (;;) {
        Held next;
        if (!Create(allocator, kind, &next)) break;
        Pattern(next, held.size(), true);
        held.push_back(next);
        std::printf("held %zu\n", held.size());  // how far a host that was killed got
        std::fflush(stdout);
        Check(held.size() < kMost, 5, "nothing was refused");
    }
    std::printf("reached %zu\n", held.size());
    std::fflush(stdout);
    Check(!held.empty(), 6, "the first buffer was refused");
    for (size_t i = 0; i < held.size(); ++i)
        Check(Pattern(held[i], i, false), 7, "a kept buffer's bytes changed");
    if (kind == "mapped") {
        // Near the limit every buffer swaps out and in again: its pages were
        // charged when it was made, so a swap-in asks for nothing new.
        for (size_t i = 0; i < held.size(); ++i) {
            held[i].image->AddRef();
            held[i].image->Release();  // one owner left: swapped out
            Check(static_cast<CZEMImageBuffer*>(held[i].image)->m_pMapView == nullptr, 15,
                  "a buffer did not swap out");
            held[i].pieces = Pieces(held[i].image, Contiguous);  // its Lock swaps it in
            Check(Pattern(held[i], i, false), 16, "a buffer swapped in changed");
        }
    }
    // One released: its room serves the next create.
    const size_t last = held.size() - 1;
    Free(held[last]);
    Check(Create(allocator, kind, &held[last]), 8, "the create after a release was refused");
    Pattern(held[last], last + 1000, true);
    Check(Pattern(held[last], last + 1000, false), 9, "the new buffer's bytes changed");
    for (size_t i = 0; i < last; ++i) Check(Pattern(held[i], i, false), 7, "a kept buffer's bytes changed");
    for (Held& h : held) Free(h);
    DeleteKroBufferAllocator(allocator);
    for (uint64_t i = 0; i < own; i += 4096) Check(mine[i] == 0x5A, 14, "the host's own memory changed");
    std::free(mine);
    return 0;
}
