// Swapping of file-mapped contiguous storage. No buffer has a mapped view
// until file-mapped storage lands, so these do only their no-view part.
#include <cstring>

#include "CZEMImageBuffer.h"

bool CZEMImageBuffer::SwapOut() { return false; }
bool CZEMImageBuffer::SwapIn() { return m_pMapView != nullptr; }

bool CZEMImageBuffer::ReleaseFileMapping() {
    std::memset(m_szMappingName, 0, sizeof(m_szMappingName));
    return true;
}
