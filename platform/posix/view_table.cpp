// Open addressing with linear probing; a removal shifts the entries after it
// back, so that no tombstone is needed.
#include "platform/posix/view_table.h"

#include <new>

#include "platform/posix/section_pool.h"

namespace kro {
namespace os {
namespace pool {

// Addresses in one 4 KiB page share a home slot. The mask acts as a modulo because m_nSlots is a
// power of two, so a table must exist before this is called.
size_t ViewTable::Slot(const void* p) const {
    const uint64_t page = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 12;
    return static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 32) & (m_nSlots - 1);
}

bool ViewTable::Grow() {
    const size_t slots = m_nSlots == 0 ? 64 : m_nSlots * 2;
    // The parentheses null every slot; null is what ends a probe.
    auto** grown = new (std::nothrow) View*[slots]();
    if (grown == nullptr) return false;
    View** old = m_ppSlots;
    const size_t oldSlots = m_nSlots;
    // The new table goes in before the rehash, because Slot masks with m_nSlots.
    m_ppSlots = grown;
    m_nSlots = slots;
    for (size_t i = 0; i < oldSlots; ++i) {
        if (old[i] == nullptr) continue;
        size_t at = Slot(old[i]->p);
        while (m_ppSlots[at] != nullptr) at = (at + 1) & (m_nSlots - 1);
        m_ppSlots[at] = old[i];
    }
    delete[] old;
    return true;
}

bool ViewTable::Insert(View* pView) {
    // At most half the slots are used: 64 hold 32 records and the 33rd (66 > 64) doubles the
    // table. Every probe therefore meets an empty slot and ends.
    if ((m_nUsed + 1) * 2 > m_nSlots && !Grow()) return false;
    size_t at = Slot(pView->p);
    while (m_ppSlots[at] != nullptr) at = (at + 1) & (m_nSlots - 1);
    m_ppSlots[at] = pView;
    ++m_nUsed;
    return true;
}

size_t ViewTable::Probe(const void* p) const {
    size_t at = Slot(p);
    while (m_ppSlots[at] != nullptr && m_ppSlots[at]->p != p) at = (at + 1) & (m_nSlots - 1);
    return at;
}

View* ViewTable::Remove(const void* p) {
    if (m_nSlots == 0) return nullptr;
    const size_t mask = m_nSlots - 1;
    size_t at = Probe(p);
    View* found = m_ppSlots[at];
    if (found == nullptr) return nullptr;
    m_ppSlots[at] = nullptr;
    --m_nUsed;
    // Entries after the gap that could sit in it move back into it.
    for (size_t next = (at + 1) & mask; m_ppSlots[next] != nullptr; next = (next + 1) & mask) {
        const size_t home = Slot(m_ppSlots[next]->p);
        // True if the home lies after the gap, up to next, going round the end; moved into the
        // gap, such an entry would sit before its home and be lost to Probe. With 64 slots, a gap
        // at 62 and next at 1, home 63 stays and home 62 moves.
        const bool between = at <= next ? (home > at && home <= next) : (home > at || home <= next);
        if (between) continue;
        m_ppSlots[at] = m_ppSlots[next];
        m_ppSlots[next] = nullptr;
        at = next;
    }
    return found;
}

}  // namespace pool
}  // namespace os
}  // namespace kro
