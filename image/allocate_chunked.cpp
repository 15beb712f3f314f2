// Allocate: the chunked branch. Chunked storage arrives with the block store;
// until then the branch refuses.
#include "CZEMImageBuffer.h"

bool CZEMImageBuffer::AllocateChunked(int32_t, int32_t, int32_t) { return false; }
