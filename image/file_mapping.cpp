// File-mapped storage: one reserved paging-file section for contiguous
// storage, committed through its view; one section per chunk for chunked
// storage; planes stay in process memory.
#include <cstddef>
#include <cstring>

#include "blocks/mapping_count.h"
#include "diagnostics/log.h"
#include "diagnostics/wide_format.h"
#include "platform/heap.h"
#include "platform/os.h"
#include "CZEMImageBuffer.h"
#include "image/addresses.h"
#include "platform/atomics.h"

bool CZEMImageBuffer::FileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp,
                                          StorageKind eKind) {
    switch (eKind) {
        case Planar: return Allocate(nWidth, nHeight, nBpp, Planar);
        case Chunked: return ChunkFileMappingAllocate(nWidth, nHeight, nBpp);
        case Contiguous: return FileMappingAllocateContiguous(nWidth, nHeight, nBpp);
        default: return false;
    }
}

bool CZEMImageBuffer::FileMappingAllocateContiguous(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    kro::os::EnterLock(&m_cs);
    // A section already held (even swapped out, with m_pData null) goes
    // first, so that its handle is never overwritten.
    if (m_pData != nullptr || m_hFileMapping != nullptr) {
        ReleaseFileMapping();
        if (m_pData != nullptr) {
            kro::os::ReleasePages(m_pData, kro::ImageBytes(m_nWidth, m_nHeight, m_nBpp));
            m_pData = nullptr;
        }
    }

    const int32_t count = kro::NextMappingCount();
    const uint64_t size = kro::ImageBytes(nWidth, nHeight, nBpp);
    kro::FormatWide(m_szMappingName, sizeof(m_szMappingName) / sizeof(m_szMappingName[0]),
                    L"CZEMImageBufferFMObject-pid%d-tid%d-len%d-cnt%d",
                    static_cast<int32_t>(kro::os::ProcessId()), static_cast<int32_t>(kro::os::ThreadId()),
                    static_cast<int32_t>(static_cast<uint32_t>(size)), count);

    m_hFileMapping = kro::os::CreateSection(m_szMappingName, size, true);
    if (m_hFileMapping == nullptr) {
        kro::LogMessageA("[FileMappingAllocate] CreateFileMapping Fail, GetLastError:%d",
                         static_cast<int32_t>(kro::os::LastError()));
    } else {
        void* view = kro::os::MapView(m_hFileMapping, size);
        kro::StoreRelaxed(&m_pMapView, view);
        if (view == nullptr) {
            kro::LogMessageA("[FileMappingAllocate] MapViewOfFile Fail, GetLastError:%d",
                             static_cast<int32_t>(kro::os::LastError()));
        } else {
            m_pData = static_cast<uint8_t*>(kro::os::CommitView(view, size));
            kro::DeleteArray(m_ppLines);
            m_ppLines = kro::NewTable<uint8_t*>(static_cast<uint32_t>(nHeight));
            if (m_pData != nullptr && m_ppLines != nullptr) {
                m_nWidth = nWidth;
                m_nHeight = nHeight;
                m_nBpp = nBpp;
                kro::LogMessageA("[FileMappingAllocate] %d x %d x %d, %x, (%x)", nWidth, nHeight,
                                 nBpp, kro::Low32(this), kro::Low32(m_pData));
                const uint64_t rowBytes = kro::RowOffset(1, nWidth, nBpp);
                for (uint32_t r = 0; r < static_cast<uint32_t>(nHeight); ++r)
                    m_ppLines[r] = m_pData + r * rowBytes;
                kro::os::LeaveLock(&m_cs);
                return true;
            }
            kro::LogMessageA("[FileMappingAllocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight,
                             nBpp, kro::Low32(this), kro::Low32(m_pData));
            kro::DeleteArray(m_ppLines);
            // The view is unmapped below with the size it was mapped with;
            // the dimensions are cleared once it is gone.
            m_nWidth = nWidth;
            m_nHeight = nHeight;
            m_nBpp = nBpp;
        }
    }
    ReleaseFileMapping();
    m_nWidth = m_nHeight = m_nBpp = 0;
    kro::os::LeaveLock(&m_cs);
    return false;
}

bool CZEMImageBuffer::ChunkFileMappingAllocate(int32_t nWidth, int32_t nHeight, int32_t nBpp) {
    kro::os::EnterLock(&m_cs);
    const bool ok = m_BlockBuffer.AllocateMappedChunks(nWidth, nHeight, nBpp, &m_ppLines);
    if (ok) {
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_nBpp = nBpp;
        m_nStorageKind = Chunked;
        kro::LogMessageA("[ChunkFileMappingAllocate] %d x %d x %d, %x, (%x)", nWidth, nHeight, nBpp,
                         kro::Low32(this), kro::Low32(m_pData));
    } else {
        kro::LogMessageA("[ChunkFileMappingAllocate][Fail] %d x %d x %d, %x, (%x)", nWidth, nHeight,
                         nBpp, kro::Low32(this), kro::Low32(m_pData));
        m_nWidth = m_nHeight = m_nBpp = 0;
        m_BlockBuffer.FreeChunks();
    }
    kro::os::LeaveLock(&m_cs);
    return ok;
}
