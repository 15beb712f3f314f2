// Suites that link failing_new.cpp replace the global operator new, so that
// a test can make the standard library's allocations fail, as the library's
// own heap seam does for its non-throwing allocations. Blocks still come from
// malloc and free, so the sanitizers see every one.
#pragma once

namespace kro_test {

// The nth allocation through operator new from now fails (1 = the next
// one): the throwing forms raise std::bad_alloc, the others answer null.
// 0 disarms.
void FailNthNew(int n);

// While an instance is alive every allocation through operator new fails.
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
