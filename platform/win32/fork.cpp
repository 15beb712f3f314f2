#include "platform/fork.h"

namespace kro {
namespace os {

bool JoinFork(ForkRank, const ForkHooks&) { return true; }

UnwalkedFork::UnwalkedFork() {}
UnwalkedFork::~UnwalkedFork() {}

}  // namespace os
}  // namespace kro
