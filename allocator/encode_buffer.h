// A reference-counted, lockable block of bytes from the C heap.
#pragma once

#include "IEncodeBuffer.h"
#include "KroPlatformTypes.h"

namespace kro {

class CEncodeBuffer final : public IEncodeBuffer {
public:
    CEncodeBuffer();
#if defined(_MSC_VER)
    ~CEncodeBuffer() override;
#else
    ~CEncodeBuffer();
    void* DeletingDestructor(unsigned int nFlags) override;
#endif
    CEncodeBuffer(const CEncodeBuffer&) = delete;
    CEncodeBuffer& operator=(const CEncodeBuffer&) = delete;

    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppData, int32_t* pnSize) override;
    bool Unlock() override;
    int32_t GetSize() override;
    void* GetData() override;

    // Replaces the block with nSize new, uninitialised bytes.
    bool AllocateBlock(uint32_t nSize);

    KroCriticalSection m_cs;
    int32_t m_lRefCount;
    int32_t m_nSize;
    void* m_pData;
};

}  // namespace kro
