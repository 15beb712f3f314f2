#include "platform/posix/environment.h"

#include <cstdlib>
#include <cstring>

#include "platform/atomics.h"

// No lock: threads that meet at the first use each read the variable, and
// the first copy published stays (a forked child can never find a lock of
// this held by a thread it does not have).

namespace kro {
namespace os {
namespace {

char g_unset = 0;  // the value of a variable found unset or empty
char* const kNotRead = nullptr;

struct Entry {
    const char* name;
    char* value;  // kNotRead, &g_unset or a copy that is never freed
};

Entry g_entries[] = {
    {"KRO_REGISTRY_FILE", kNotRead},
    {"KRO_DEBUG_OUTPUT", kNotRead},
    {"KRO_HUGE_PAGES", kNotRead},
};

}  // namespace

const char* Environment(Variable which) {
    Entry& e = g_entries[static_cast<int>(which)];
    char* value = LoadAcquire(&e.value);
    if (value == kNotRead) {
        const char* found = std::getenv(e.name);
        // Without memory for the copy the variable counts as unset.
        char* copy = (found != nullptr && *found != 0) ? strdup(found) : nullptr;
        char* mine = copy != nullptr ? copy : &g_unset;
        value = kNotRead;
        if (AtomicCompareExchange(&e.value, &value, mine)) {
            value = mine;
        } else {
            std::free(copy);  // another thread's copy came first
        }
    }
    return value == &g_unset ? nullptr : value;
}

#if defined(KRO_FAULT_INJECTION)
void ReadEnvironmentAgain() {
    for (Entry& e : g_entries) {
        char* old = AtomicExchange(&e.value, kNotRead);
        if (old != &g_unset) std::free(old);
    }
}
#endif

}  // namespace os
}  // namespace kro
