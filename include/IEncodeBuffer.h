// A reference-counted, lockable block of encoded bytes.
#pragma once

#include <cstdint>

class IEncodeBuffer {
public:
    virtual ~IEncodeBuffer() {}
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // Always true; the buffer stays locked until one Unlock on the same
    // thread. A null out-parameter is skipped.
    virtual bool Lock(void** ppData, int32_t* pnSize) = 0;
    virtual bool Unlock() = 0;
    // The size as the host asked for it, to be read as unsigned: a block of
    // 2^31 bytes or more shows a negative number to a signed reading.
    virtual int32_t GetSize() = 0;
    virtual void* GetData() = 0;
};
