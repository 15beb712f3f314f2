// File-mapped storage: one reserved paging-file section for contiguous
// storage, committed through its view; one section per chunk for chunked
// storage; planes stay in process memory.
#include <cstddef>
#include <cstring>

#include "blocks/block_store.h"
#include "blocks/mapping_count.h"
#include "diagnostics/log.h"
#include "diagnostics/wide_format.h"
#include "image/addresses.h"
#include "image/image_buffer.h"
#include "platform/atomics.h"
#include "platform/heap.h"
#include "platform/os.h"

// Takes no lock itself, since each allocating branch acquires m_cs on its own. An unknown kind is
// refused before anything is released, so existing storage survives, whereas Allocate releases it
// first.
bool kro::ImageBuffer::FileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp, StorageKind eKind) {
    switch (eKind) {
        case Planar: return Allocate(nWidth, nHeight, nBpp, Planar);
        case Chunked: return ChunkFileMappingAllocate(nWidth, nHeight, nBpp);
        case Contiguous: return FileMappingAllocateContiguous(nWidth, nHeight, nBpp);
        default: return false;
    }
}

bool kro::ImageBuffer::FileMappingAllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    kro::os::LockGuard hold(&m_cs);
    // A section already held (even swapped out, with m_pData null) goes
    // first, so that its handle is never overwritten.
    if (m_pData != nullptr || m_hFileMapping != nullptr) {
        ReleaseFileMapping();
        ReleaseProcessPages();
    }

    const int32_t count = kro::NextMappingCount();
    // A negative dimension gives UINT64_MAX here, which the name below shows as len-1.
    const uint64_t size = kro::ImageBytes(nWidth, nHeight, nBpp);
    // Only the name's length is cut to 32 bits: 40000 x 30000 x 4 is 4,800,000,000 bytes and
    // appears as len505032704, while CreateSection gets the full size. The count tells apart
    // requests of equal size from one thread.
    kro::FormatWide(m_szMappingName, sizeof(m_szMappingName) / sizeof(m_szMappingName[0]),
                    L"CZEMImageBufferFMObject-pid%d-tid%d-len%d-cnt%d",
                    static_cast<int32_t>(kro::os::ProcessId()), static_cast<int32_t>(kro::os::ThreadId()),
                    static_cast<int32_t>(static_cast<uint32_t>(size)), count);

    const kro::os::Result<KroHandle> section = kro::os::CreateSection(m_szMappingName, size, true);
    m_hFileMapping = section.value;
    // Without a section nothing is mapped and storage is just a default value, so the chain below
    // must test section first.
    const StorageStatus storage = section ? MapStorage(size, nHeight) : StorageStatus{};
    if (!section) {
        kro::LogMessageA("[FileMappingAllocate] CreateFileMapping Fail, GetLastError:%d",
                         static_cast<int32_t>(section.status.nError));
    } else if (storage.failed == StorageStep::Map) {
        kro::LogMessageA("[FileMappingAllocate] MapViewOfFile Fail, GetLastError:%d",
                         static_cast<int32_t>(storage.status.nError));
    } else if (storage) {
        // The dimensions are stored before FillRowTable, which takes no arguments and has to find
        // them in the members.
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_nBpp = nBpp;
        kro::LogMessageA("[FileMappingAllocate] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), kro::Low32(m_pData));
        FillRowTable();
        return true;
    } else {
        // Reached when the section exists and a step other than mapping the view failed.
        kro::LogMessageA("[FileMappingAllocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), kro::Low32(m_pData));
        kro::DeleteArray(m_ppLines);
    }
    // Every failure branch ends up here, so the section's release and the zeroed dimensions are
    // written once.
    ReleaseFileMapping();
    m_nWidth = m_nHeight = m_nBpp = 0;
    return false;
}

bool kro::ImageBuffer::ChunkFileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    kro::os::LockGuard hold(&m_cs);
    // The block store fills m_ppLines itself, so no FillRowTable call follows.
    const bool ok = kro::blocks::AllocateMappedChunks(m_BlockBuffer, nWidth, nHeight, nBpp, &m_ppLines);
    if (ok) {
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_nBpp = nBpp;
        // Set only on success: a failed request leaves the previous kind in place beside zero
        // dimensions.
        m_nStorageKind = Chunked;
        kro::LogMessageA("[ChunkFileMappingAllocate] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), kro::Low32(m_pData));
    } else {
        kro::LogMessageA("[ChunkFileMappingAllocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), kro::Low32(m_pData));
        m_nWidth = m_nHeight = m_nBpp = 0;
        // A failure can come after some chunks were made, so whatever the block store holds is
        // given back.
        kro::blocks::FreeChunks(m_BlockBuffer);
    }
    return ok;
}
