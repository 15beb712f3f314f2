// The raw decode parameters as a dictionary of the host's Python
// interpreter. Until the export lands it returns null.
#include "CZEMImageBuffer.h"

PyObject* CZEMImageBuffer::GetRawDecodeParamsDict() { return nullptr; }
