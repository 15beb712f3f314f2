// The allocator's bulk copy. Until it lands every copy is refused.
#include "CZEMImageBuffer.h"

KroStatus CZEMImageBuffer::CopyImageData(uint8_t*, int32_t, uint64_t, bool) { return E_POINTER; }
