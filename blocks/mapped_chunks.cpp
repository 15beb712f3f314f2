// Chunks in named paging-file sections. Until they land the store refuses
// to place chunks in file mappings.
#include "../platform/heap.h"
#include "KroBlockBuffer.h"

bool KroBlockBuffer::AllocateMappedChunks(int32_t, int32_t, int32_t, uint8_t*** pppLines) {
    FreeChunks();
    kro::DeleteArray(*pppLines);
    return false;
}

bool KroBlockBuffer::CreateFileMappingViewBlock(const wchar_t*, uint32_t, int32_t) { return false; }
