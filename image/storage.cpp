// The storage's lifetime, shared by every kind: its size, its release and
// the row table over contiguous storage.
#include "blocks/block_store.h"
#include "image/addresses.h"
#include "image/image_buffer.h"
#include "image/planes.h"
#include "platform/atomics.h"
#include "platform/heap.h"
#include "platform/os.h"

uint64_t kro::ImageBuffer::ContiguousBytes() const {
    return kro::LoadRelaxed(&m_pMapView) != nullptr ? m_nViewBytes
                                                    : kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp);
}

void kro::ImageBuffer::ReleaseStorage() {
    ReleaseProcessPages();
    kro::blocks::FreeChunks(m_BlockBuffer);
    FreePlanes(kro::PlaneCount(m_nBpp));
}

// Contiguous storage in process memory. A file-mapped buffer's m_pData
// points into its view: ReleaseFileMapping, which runs first, clears it.
void kro::ImageBuffer::ReleaseProcessPages() {
    if (m_pData == nullptr) return;
    kro::os::ReleasePages({m_pData, ContiguousBytes()});
    m_pData = nullptr;
}

// nPlanes: the layout the array was made for, which a failed allocation
// knows before m_nBpp says it.
void kro::ImageBuffer::FreePlanes(int nPlanes) {
    if (m_ppPlanes == nullptr) return;
    for (int i = 0; i < nPlanes; ++i) kro::DeleteArray(m_ppPlanes[i]);
    kro::DeleteArray(m_ppPlanes);
}

// Replaces the row table by an unfilled one of nHeight rows.
bool kro::ImageBuffer::NewRowTable(int32_t nHeight) {
    kro::DeleteArray(m_ppLines);
    m_ppLines = kro::NewTable<uint8_t*>(static_cast<uint32_t>(nHeight));
    return m_ppLines != nullptr;
}

// Every row of m_pData at the buffer's dimensions.
void kro::ImageBuffer::FillRowTable() {
    const uint64_t rowBytes = kro::RowOffset(1, m_nWidth, m_nBpp);
    for (uint32_t r = 0; r < static_cast<uint32_t>(m_nHeight); ++r) m_ppLines[r] = m_pData + r * rowBytes;
}

// Maps the whole section, commits the view into m_pData and makes a row
// table of nHeight rows. The storage is complete when the answer says so;
// otherwise it names the step that failed, with that step's status. A
// section's pages that are committed already keep their contents.
kro::ImageBuffer::StorageStatus kro::ImageBuffer::MapStorage(uint64_t nSize, int32_t nHeight) {
    const kro::os::Result<kro::os::Mapping> view = kro::os::MapView(m_hFileMapping, nSize);
    m_nViewBytes = view.value.nBytes;
    kro::StoreRelaxed(&m_pMapView, view.value.pAddress);
    if (!view) return {view.status, StorageStep::Map};
    // The section's pages were charged when it was made: a swap-in commits
    // nothing new, so the view's one check is CommitView's, and the row
    // table's is its own.
    const kro::os::Result<kro::os::Mapping> pixels = kro::os::CommitView(view.value);
    kro::StoreRelaxed(&m_pData, static_cast<uint8_t*>(pixels.value.pAddress));
    const bool rows = NewRowTable(nHeight);
    if (!pixels) return {pixels.status, StorageStep::Commit};
    if (!rows) return {kro::os::NoMemory(), StorageStep::RowTable};
    return {};
}
