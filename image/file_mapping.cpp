// File-mapped storage. Until paging-file sections land, the allocation
// refuses every kind.
#include "CZEMImageBuffer.h"

bool CZEMImageBuffer::FileMappingAllocate(int32_t, int32_t, int32_t, StorageKind) { return false; }
bool CZEMImageBuffer::FileMappingAllocateContiguous(int32_t, int32_t, int32_t) { return false; }
bool CZEMImageBuffer::ChunkFileMappingAllocate(int32_t, int32_t, int32_t) { return false; }
