#include "blocks/mapping_count.h"

#include "platform/atomics.h"

namespace kro {

// A constant initialiser: the value is in the image, no code runs at load.
int32_t g_lMappingCount = -1;

int32_t NextMappingCount() { return AtomicIncrement(&g_lMappingCount); }

}  // namespace kro
