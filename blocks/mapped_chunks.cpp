// Chunks in named paging-file sections: one section of exactly the chunk's
// size per chunk, mapped once and kept mapped until FreeChunks.
#include <cstddef>

#include "KroBlockBuffer.h"
#include "blocks/mapping_count.h"
#include "blocks/request_fits.h"
#include "diagnostics/log.h"
#include "diagnostics/wide_format.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace {

constexpr size_t kNameChars = 260;

// Spends the next value of the mapping counter on the base name of one
// allocation's sections.
void NameChunkMappings(wchar_t* pszName) {
    const int32_t uid = kro::NextMappingCount();
    kro::FormatWide(pszName, kNameChars, L"CZEMImageBufferFMObject-%08x-%08x-uid%d",
                    kro::os::ProcessId(), kro::os::ThreadId(), uid);
}

}  // namespace

bool KroBlockBuffer::AllocateMappedChunks(int32_t nWidth, int32_t nHeight, int32_t nBpp,
                                          uint8_t*** pppLines) {
    FreeChunks();
    kro::DeleteArray(*pppLines);
    if (nWidth == 0 || nHeight == 0 || nBpp == 0) return false;

    bool arrays = false;
    const bool laidOut = ComputeLayout(nWidth, nHeight, nBpp);
    const kro::ChunkRequest request =
        laidOut ? kro::CheckChunkRequest(*this, 2) : kro::ChunkRequest::TablesRefused;
    if (request == kro::ChunkRequest::ChunksRefused) {
        // Refused before anything is made, as a first section that cannot
        // be created would be: its lines, and the counter and base name it
        // would have spent, so that later names follow the same sequence.
        NameChunkMappings(m_szChunkMappingName);
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping object!, size = %d", 0,
            static_cast<int32_t>(ChunkSize(0)));
        kro::LogMessageA("[error] can not allocate file map chunk");
        return false;
    }
    if (request == kro::ChunkRequest::Fits) {
        const uint32_t count = static_cast<uint32_t>(m_nChunkCount);
        m_ppChunks = kro::NewArray<uint8_t*>(count);
        if (m_ppChunks != nullptr) m_pChunkRects = kro::NewArray<KroChunkRect>(count);
        if (m_pChunkRects != nullptr) *pppLines = kro::NewArray<uint8_t*>(static_cast<uint32_t>(nHeight));
        if (*pppLines != nullptr) m_phFileMappings = kro::NewArray<KroHandle>(count);
        if (m_phFileMappings != nullptr) m_ppMapViews = kro::NewArray<void*>(count);
        arrays = m_ppMapViews != nullptr;
    }
    if (!arrays) {
        // Nothing was created and the counter keeps its value.
        kro::LogMessageA("[error] can not allocate file map chunk");
        FreeChunks();
        kro::DeleteArray(*pppLines);
        return false;
    }
    // The arrays come zero-filled: every chunk, handle, view and row is null.

    NameChunkMappings(m_szChunkMappingName);

    for (int32_t i = 0; i < m_nChunkCount; ++i) {
        const uint32_t size = ChunkSize(i);
        if (!CreateFileMappingViewBlock(m_szChunkMappingName, size, i)) break;
        auto* chunk = static_cast<uint8_t*>(kro::os::CommitView(m_ppMapViews[i], size));
        if (chunk == nullptr) break;
        PlaceChunk(i, chunk, *pppLines);
        if (i == m_nChunkCount - 1) return true;
    }

    // The base name stays: the counter was spent on it.
    kro::LogMessageA("[error] can not allocate file map chunk");
    FreeChunks();
    kro::DeleteArray(*pppLines);
    return false;
}

bool KroBlockBuffer::CreateFileMappingViewBlock(const wchar_t* pszBaseName, uint32_t nSize,
                                                int32_t nIndex) {
    if (pszBaseName == nullptr || m_phFileMappings == nullptr || m_ppMapViews == nullptr)
        return false;
    wchar_t name[kNameChars];
    kro::FormatWide(name, kNameChars, L"%s-%d", pszBaseName, nIndex);

    const KroHandle section = kro::os::CreateSection(name, nSize, false);
    m_phFileMappings[nIndex] = section;
    if (section == nullptr) {
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping object!, size = %d",
            nIndex, static_cast<int32_t>(nSize));
        return false;
    }
    void* view = kro::os::MapView(section, nSize);
    m_ppMapViews[nIndex] = view;
    if (view == nullptr) {
        kro::os::CloseSection(section);
        m_phFileMappings[nIndex] = nullptr;
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping view! size = %d",
            nIndex, static_cast<int32_t>(nSize));
        return false;
    }
    return true;
}
