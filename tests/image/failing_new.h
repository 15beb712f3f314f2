// This suite replaces the global operator new so that a test can make the
// standard library's allocations fail, as the library's own heap seam does
// for its non-throwing allocations.
#pragma once

namespace kro_test {

// The nth allocation through operator new from now fails (1 = the next
// one): the throwing forms raise std::bad_alloc, the others answer null.
// 0 disarms.
void FailNthNew(int n);

}  // namespace kro_test
