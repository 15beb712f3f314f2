/*
 * Registers fork handlers with pthread_atfork, whose zero on success becomes true.
 */
#include "platform/fork.h"

#include <pthread.h>

namespace kro {
namespace os {

bool AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace os
}  // namespace kro
