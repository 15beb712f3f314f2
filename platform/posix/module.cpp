// The shared object is linked with -z nodelete: dlclose never unmaps it.
#include "platform/os.h"

namespace kro {
namespace os {

void PinLibrary() {}

}  // namespace os
}  // namespace kro
