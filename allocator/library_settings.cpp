#include "allocator/library_settings.h"

namespace kro {

// Zero-initialised static storage: nothing runs at load.
LibrarySettings g_Settings;

}  // namespace kro
