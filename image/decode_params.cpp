// The two decode-parameter records. Until they land the buffer carries none,
// and every operation on them answers its default.
#include "CZEMImageBuffer.h"

void CZEMImageBuffer::CreateDecodeRecords() {}
void CZEMImageBuffer::DestroyRawDecodeParams() {}
void CZEMImageBuffer::DestroyDecodeInfo() {}
void CZEMImageBuffer::SetDecodeInfo(DecodeInfo*) {}
void CZEMImageBuffer::SetRawDecodeParams(RawDecodeParams*) {}
