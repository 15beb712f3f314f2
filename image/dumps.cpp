// Pixel and file dumps: the buffer's bytes in the debug log, and the image as
// a bitmap file. Neither holds the buffer's lock while it reads pixels; each
// holds the storage instead, so that another owner's Release cannot unmap
// it under the read (the swap-out waits for the dump's end).
#include "diagnostics/log.h"
#include "image/bmp_file.h"
#include "image/image_buffer.h"
#include "image/planes.h"
#include "platform/os.h"

namespace {

void PutContiguousRows(kro::FileStager& out, const uint8_t* pData, const kro::BmpLayout& layout) {
    const uint32_t padding = layout.nStride - static_cast<uint32_t>(layout.nRowBytes);
    if (padding == 0) {
        out.Put(pData, layout.nRowBytes * static_cast<uint64_t>(layout.nHeight));
        return;
    }
    for (uint64_t r = 0; r < static_cast<uint64_t>(layout.nHeight); ++r) {
        out.Put(pData + r * layout.nRowBytes, layout.nRowBytes);
        out.PutZeros(padding);
    }
}

// Chunked storage: each row lies whole in its chunk, found through the table.
void PutTableRows(kro::FileStager& out, uint8_t* const* ppLines, const kro::BmpLayout& layout) {
    const uint32_t padding = layout.nStride - static_cast<uint32_t>(layout.nRowBytes);
    for (int32_t r = 0; r < layout.nHeight; ++r) {
        out.Put(ppLines[r], layout.nRowBytes);
        out.PutZeros(padding);
    }
}

// Planar storage: the planes' samples interleaved into pixels, plane 0 first.
void PutPlanarRows(kro::FileStager& out, uint8_t* const* ppPlanes, const kro::BmpLayout& layout) {
    const int32_t bpp = static_cast<int32_t>(layout.nBytesPerPixel);
    if (kro::PlaneCount(bpp) == 0) return;
    const uint32_t sample = static_cast<uint32_t>(kro::BytesPerSample(bpp));
    const uint32_t padding = layout.nStride - static_cast<uint32_t>(layout.nRowBytes);
    uint64_t offset = 0;  // of the current pixel's sample within every plane
    for (int32_t r = 0; r < layout.nHeight; ++r) {
        for (int32_t c = 0; c < layout.nWidth; ++c, offset += sample) {
            uint8_t* pixel = out.Take(layout.nBytesPerPixel);
            for (uint32_t k = 0; k < layout.nBytesPerPixel; ++k)
                pixel[k] = ppPlanes[k / sample][offset + k % sample];
        }
        out.PutZeros(padding);
    }
}

}  // namespace

// Ends the hold of a read of the library's own when it goes out of scope.
class kro::ImageBuffer::ReadHold {
public:
    ReadHold(ImageBuffer* pBuffer, bool bSwapIn)
        : m_pBuffer(pBuffer), m_pStorage(pBuffer->HoldForRead(bSwapIn)) {}
    ~ReadHold() {
        if (m_pStorage != nullptr) m_pBuffer->EndHold(HeldLock::No);
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    void* Storage() const { return m_pStorage; }

private:
    ImageBuffer* m_pBuffer;
    void* m_pStorage;
};

void kro::ImageBuffer::DumpPixels() {
    // No swap-in: a swapped-out buffer has no pixels in reach.
    const ReadHold read(this, false);
    const auto* data = static_cast<const uint8_t*>(read.Storage());
    if (data == nullptr) return;
    const uint64_t width = static_cast<uint32_t>(m_nWidth);
    const uint64_t bpp = static_cast<uint32_t>(m_nBpp);
    for (int32_t r = 0; r < m_nHeight; ++r) {
        for (int32_t c = 0; c < m_nWidth; ++c) {
            const uint64_t pixel = (static_cast<uint64_t>(r) * width + static_cast<uint64_t>(c)) * bpp;
            for (int32_t k = 0; k < m_nBpp; ++k)
                kro::LogMessageA("[CZEMImageBuffer][%d][%d] %x", c, r,
                                 static_cast<unsigned>(data[pixel + static_cast<uint64_t>(k)]));
        }
    }
}

bool kro::ImageBuffer::DumpToFile(const char* pszFileName) {
    const ReadHold read(this, true);
    void* storage = read.Storage();
    kro::BmpLayout layout;
    if (!kro::ComputeBmpLayout(GetWidth(), GetHeight(), GetBytesPerPixel(), &layout)) return false;
    if (!kro::os::FileSizeAllowed(layout.nHeaderSize + static_cast<uint64_t>(layout.nImageSize)))
        return false;
    const KroHandle file = kro::os::CreateFileForWrite(pszFileName).value;
    if (file == nullptr) return false;
    // True only for a file that holds the whole image: without pixels to
    // write (a failed swap-in, no storage, a kind or layout without rows) or
    // after a failed write the file is incomplete, and it is discarded: the
    // path keeps what it named before.
    bool complete = kro::WriteBmpHeaders(file, layout);
    if (complete && layout.nImageSize != 0) {
        kro::FileStager out(file, layout.nImageSize);
        const bool planar = m_nStorageKind == Planar && kro::PlaneCount(GetBytesPerPixel()) != 0;
        if (storage == nullptr) {
            complete = false;
        } else if (m_nStorageKind == Contiguous) {
            PutContiguousRows(out, static_cast<uint8_t*>(storage), layout);
        } else if (m_nStorageKind == Chunked) {
            PutTableRows(out, static_cast<uint8_t* const*>(storage), layout);
        } else if (planar) {
            PutPlanarRows(out, static_cast<uint8_t* const*>(storage), layout);
        } else {
            complete = false;
        }
        complete = out.Flush() && complete;
    }
    if (!complete) {
        kro::os::DiscardFile(file);
        return false;
    }
    return static_cast<bool>(kro::os::CommitFile(file));
}
