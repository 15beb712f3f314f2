// Deleting one of the library's objects the way a host's delete does:
// through its destructor slot, which destroys the object and frees it.
#pragma once

namespace kro {

// Bit 0 of the destructor slot's flags: free the memory after destruction.
constexpr unsigned int kFreeAfterDestruction = 1;

template <typename T>
void DeleteObject(T* p) {
#if defined(_MSC_VER)
    delete p;  // the virtual destructor is the slot
#else
    p->DeletingDestructor(kFreeAfterDestruction);
#endif
}

}  // namespace kro
