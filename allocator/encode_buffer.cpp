#include "allocator/encode_buffer.h"

#include <cstdint>

#include "allocator/buffer_allocator.h"
#include "platform/atomics.h"
#include "platform/delete_object.h"
#include "platform/heap.h"
#include "platform/os.h"

namespace kro {

CEncodeBuffer::CEncodeBuffer() : m_lRefCount(1), m_nSize(0), m_pData(nullptr) { os::InitLock(&m_cs); }

CEncodeBuffer::~CEncodeBuffer() {
    {
        os::LockGuard hold(&m_cs);
        FreeHeapBlock(m_pData);
        m_pData = nullptr;
        m_lRefCount = -1;
    }
    os::DeleteLock(&m_cs);
}

#if !defined(_MSC_VER)
// Slot 0 as an MSVC host's delete calls it: object and flags, bit 0 frees.
void* CEncodeBuffer::DeletingDestructor(unsigned int nFlags) {
    this->~CEncodeBuffer();
    if ((nFlags & kro::kFreeAfterDestruction) != 0) ::operator delete(this);
    return this;
}
#endif

int32_t CEncodeBuffer::AddRef() { return AtomicIncrement(&m_lRefCount); }

int32_t CEncodeBuffer::Release() {
    const int32_t n = AtomicDecrement(&m_lRefCount);
    if (n > 0) return n;
    DeleteObject(this);
    return 0;
}

bool CEncodeBuffer::Lock(void** ppData, int32_t* pnSize) {
    os::EnterLock(&m_cs);
    // Only the out-parameters the host passed: a null one is skipped.
    if (ppData != nullptr) *ppData = m_pData;
    if (pnSize != nullptr) *pnSize = m_nSize;
    return true;
}

bool CEncodeBuffer::Unlock() {
    os::LeaveLock(&m_cs);
    return true;
}

int32_t CEncodeBuffer::GetSize() { return m_nSize; }
void* CEncodeBuffer::GetData() { return m_pData; }

bool CEncodeBuffer::AllocateBlock(uint32_t nSize) {
    os::LockGuard hold(&m_cs);
    FreeHeapBlock(m_pData);
    // Charged as image storage is: the C heap would hand out a block that
    // the system could not back, and the host's first write to it would
    // end the process.
    m_pData = HeapBlock(nSize, false);
    // A block of 2^31 bytes or more keeps its size's bits: m_nSize, GetSize
    // and Lock then show a negative number to a signed reading, and the host
    // reads these int32 sizes as unsigned, as it does every size here.
    m_nSize = m_pData != nullptr ? static_cast<int32_t>(nSize) : 0;
    return m_pData != nullptr;
}

KroStatus CBufferAllocator::CreateEncodeBuffer(IEncodeBuffer** ppBuffer, uint32_t nSize) {
    if (ppBuffer == nullptr) return E_POINTER;  // nothing is created
    auto* buffer = NewObject<CEncodeBuffer>();
    if (buffer == nullptr) {
        *ppBuffer = nullptr;
        return BUFFER_E_CREATE_FAILED;
    }
    if (!buffer->AllocateBlock(nSize)) {
        DeleteObject(buffer);
        *ppBuffer = nullptr;
        return BUFFER_E_CREATE_FAILED;
    }
    *ppBuffer = buffer;
    return KRO_S_OK;
}

}  // namespace kro
