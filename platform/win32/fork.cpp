#include "platform/fork.h"

namespace kro {
namespace os {

bool JoinFork(ForkRank, const ForkHooks&) { return true; }

}  // namespace os
}  // namespace kro
