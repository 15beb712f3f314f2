// Builds without a Python SDK have no interpreter to build a dictionary in:
// the export answers null, as it does whenever the interpreter refuses.
#include "CZEMImageBuffer.h"

PyObject* CZEMImageBuffer::GetRawDecodeParamsDict() { return nullptr; }
