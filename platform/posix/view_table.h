// The views the library mapped, by address, so that unmapping one finds its
// record at once however many sections live. Not locked: its owner holds
// its lock (the pool set's) around every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kro {
namespace os {
namespace pool {

struct View;

class ViewTable {
public:
    // False (nothing changed) where the table cannot grow.
    bool Insert(View* pView);
    // The record of the view at p, taken out of the table; null if none.
    View* Remove(const void* p);

private:
    size_t Slot(const void* p) const;
    // Where p's record is, or the empty slot that ends its probe.
    size_t Probe(const void* p) const;
    bool Grow();

    View** m_ppSlots = nullptr;
    size_t m_nSlots = 0;  // a power of two
    size_t m_nUsed = 0;
};

}  // namespace pool
}  // namespace os
}  // namespace kro
