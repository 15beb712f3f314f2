#include "platform/fork.h"

namespace kro {
namespace os {

bool AtFork(void (*)(), void (*)(), void (*)()) { return true; }

}  // namespace os
}  // namespace kro
