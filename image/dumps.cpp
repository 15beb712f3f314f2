// Pixel and file dumps. Until they land, DumpPixels prints nothing and
// DumpToFile refuses.
#include "CZEMImageBuffer.h"

void CZEMImageBuffer::DumpPixels() {}
bool CZEMImageBuffer::DumpToFile(const char*) { return false; }
