// Makes the test binary's global operator new throw while an instance is
// alive, to reach the library's handling of a growth that cannot allocate.
#pragma once

namespace kro_test {

class FailingNew {
public:
    FailingNew();
    ~FailingNew();
    FailingNew(const FailingNew&) = delete;
    FailingNew& operator=(const FailingNew&) = delete;
};

// How many allocations were refused since the process started.
int RefusedAllocations();

}  // namespace kro_test
