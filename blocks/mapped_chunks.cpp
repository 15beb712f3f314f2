// Chunks in named paging-file sections: one section of exactly the chunk's
// size per chunk, mapped once and kept mapped until FreeChunks.
#include <cstddef>

#include "blocks/block_store.h"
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
    kro::FormatWide(pszName, kNameChars, L"CZEMImageBufferFMObject-%08x-%08x-uid%d", kro::os::ProcessId(),
                    kro::os::ThreadId(), uid);
}

}  // namespace

bool kro::blocks::AllocateMappedChunks(KroBlockBuffer& s, int32_t nWidth, int32_t nHeight, int32_t nBpp,
                                       uint8_t*** pppLines) {
    FreeChunks(s);
    kro::DeleteArray(*pppLines);
    if (nWidth == 0 || nHeight == 0 || nBpp == 0) return false;

    bool arrays = false;
    const bool laidOut = ComputeLayout(s, nWidth, nHeight, nBpp);
    const kro::ChunkRequest request =
        laidOut ? kro::CheckChunkRequest(s, 2) : kro::ChunkRequest::TablesRefused;
    if (request == kro::ChunkRequest::ChunksRefused) {
        // Refused before anything is made, as a first section that cannot
        // be created would be: its lines, and the counter and base name it
        // would have spent, so that later names follow the same sequence.
        NameChunkMappings(s.m_szChunkMappingName);
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping object!, size = %d", 0,
            static_cast<int32_t>(ChunkSize(s, 0)));
        kro::LogMessageA("[error] can not allocate file map chunk");
        return false;
    }
    if (request == kro::ChunkRequest::Fits) {
        const uint32_t count = static_cast<uint32_t>(s.m_nChunkCount);
        s.m_ppChunks = kro::NewArray<uint8_t*>(count);
        if (s.m_ppChunks != nullptr) s.m_pChunkRects = kro::NewArray<KroChunkRect>(count);
        if (s.m_pChunkRects != nullptr) *pppLines = kro::NewArray<uint8_t*>(static_cast<uint32_t>(nHeight));
        if (*pppLines != nullptr) s.m_phFileMappings = kro::NewArray<KroHandle>(count);
        if (s.m_phFileMappings != nullptr) s.m_ppMapViews = kro::NewArray<void*>(count);
        arrays = s.m_ppMapViews != nullptr;
    }
    if (!arrays) {
        // Nothing was created and the counter keeps its value.
        kro::LogMessageA("[error] can not allocate file map chunk");
        FreeChunks(s);
        kro::DeleteArray(*pppLines);
        return false;
    }
    // The arrays come zero-filled: every chunk, handle, view and row is null.

    NameChunkMappings(s.m_szChunkMappingName);

    for (int32_t i = 0; i < s.m_nChunkCount; ++i) {
        const uint32_t size = ChunkSize(s, i);
        if (!CreateFileMappingViewBlock(s, s.m_szChunkMappingName, size, i)) break;
        const kro::os::Result<kro::os::Mapping> chunk = kro::os::CommitView({s.m_ppMapViews[i], size});
        if (!chunk) break;
        PlaceChunk(s, i, static_cast<uint8_t*>(chunk.value.pAddress), *pppLines);
        if (i == s.m_nChunkCount - 1) return true;
    }

    // The base name stays: the counter was spent on it.
    kro::LogMessageA("[error] can not allocate file map chunk");
    FreeChunks(s);
    kro::DeleteArray(*pppLines);
    return false;
}

bool kro::blocks::CreateFileMappingViewBlock(KroBlockBuffer& s, const wchar_t* pszBaseName, uint32_t nSize,
                                             int32_t nIndex) {
    if (pszBaseName == nullptr || s.m_phFileMappings == nullptr || s.m_ppMapViews == nullptr) return false;
    wchar_t name[kNameChars];
    kro::FormatWide(name, kNameChars, L"%s-%d", pszBaseName, nIndex);

    const kro::os::Result<KroHandle> section = kro::os::CreateSection(name, nSize, false);
    s.m_phFileMappings[nIndex] = section.value;
    if (!section) {
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping object!, size = %d", nIndex,
            static_cast<int32_t>(nSize));
        return false;
    }
    const kro::os::Result<kro::os::Mapping> view = kro::os::MapView(section.value, nSize);
    s.m_ppMapViews[nIndex] = view.value.pAddress;
    if (!view) {
        // The map's failure is the one reported; the section goes either way.
        static_cast<void>(kro::os::CloseSection(section.value));
        s.m_phFileMappings[nIndex] = nullptr;
        kro::LogMessageA(
            "[CreateFileMappingViewBlock][Error][%d]Could not create file mapping view! size = %d", nIndex,
            static_cast<int32_t>(nSize));
        return false;
    }
    return true;
}
