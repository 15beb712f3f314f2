// The shared object is linked with -z nodelete: dlclose never unmaps it.
#include "../os.h"

namespace kro {
namespace os {

void PinLibrary() {}

}  // namespace os
}  // namespace kro
