#include "diagnostics/log_state.h"

namespace kro {

// Zero-initialised static storage: nothing runs at load.
LogState g_LogState;

}  // namespace kro
