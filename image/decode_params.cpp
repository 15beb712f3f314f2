// The two decode-parameter records: their life with the buffer and the two
// operations that copy a host's records in.
#include <cstring>
#include <new>
#include <vector>

#include "image/image_buffer.h"
#include "platform/heap.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace {

// The sequence ends with exactly the source's elements. A copy that runs out
// of memory leaves the sequence empty (and its storage freed): nothing is
// raised to the host, and the rest of the record is copied all the same.
void CopySequence(std::vector<int64_t>& target, const std::vector<int64_t>& source) {
    try {
        target = source;
    } catch (const std::bad_alloc&) {
        std::vector<int64_t>().swap(target);
    }
}

// A copy of the host's text in memory the record owns; null for an empty,
// negative or missing text and when the copy cannot be allocated.
uint8_t* CopyText(const uint8_t* pSource, int32_t nLength, int32_t* pnCopied) {
    *pnCopied = 0;
    if (pSource == nullptr || nLength <= 0) return nullptr;
    uint8_t* copy = kro::NewTable<uint8_t>(static_cast<uint32_t>(nLength));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, pSource, static_cast<size_t>(nLength));
    *pnCopied = nLength;
    return copy;
}

}  // namespace

void kro::ImageBuffer::CreateDecodeRecords() {
    m_pDecodeInfo = kro::NewObject<DecodeInfo>();
    // Value-initialised: every number zero, every pointer null.
    m_pRawDecodeParams = kro::NewObject<RawDecodeParams>();
}

void kro::ImageBuffer::DestroyRawDecodeParams() {
    if (m_pRawDecodeParams == nullptr) return;
    kro::DeleteArray(m_pRawDecodeParams->m_pLoadrawType);
    kro::DeleteArray(m_pRawDecodeParams->m_pMake);
    kro::DeleteArray(m_pRawDecodeParams->m_pModel);
    delete m_pRawDecodeParams;
    m_pRawDecodeParams = nullptr;
}

void kro::ImageBuffer::DestroyDecodeInfo() {
    delete m_pDecodeInfo;  // the record's sequences free their own storage
    m_pDecodeInfo = nullptr;
}

// The copies hold the records' lock: another thread may be copying into the
// same record or exporting it, and a record replaced under a reader frees
// what it reads. Not the buffer's lock, which a holder of the pixels keeps
// as long as it likes.
void kro::ImageBuffer::SetDecodeInfo(DecodeInfo* pInfo) {
    kro::os::MutexGuard hold(m_recordsLock);
    DecodeInfo* target = m_pDecodeInfo;
    if (target == nullptr || pInfo == nullptr || pInfo == target) return;
    target->m_nInfoA = pInfo->m_nInfoA;
    target->m_nInfoB = pInfo->m_nInfoB;
    target->m_bDecodeFlag = pInfo->m_bDecodeFlag;
    target->m_nInfoC = pInfo->m_nInfoC;
    target->m_llInfoD = pInfo->m_llInfoD;
    target->m_llInfoE = pInfo->m_llInfoE;
    target->m_dInfoF = pInfo->m_dInfoF;
    CopySequence(target->m_vecListA, pInfo->m_vecListA);
    CopySequence(target->m_vecListB, pInfo->m_vecListB);
    CopySequence(target->m_vecListC, pInfo->m_vecListC);
    target->m_nDecodeValue = pInfo->m_nDecodeValue;
    std::memcpy(target->m_aTriple, pInfo->m_aTriple, sizeof(target->m_aTriple));
    std::memcpy(target->m_aMatrix, pInfo->m_aMatrix, sizeof(target->m_aMatrix));
}

void kro::ImageBuffer::SetRawDecodeParams(RawDecodeParams* pParams) {
    kro::os::MutexGuard hold(m_recordsLock);
    RawDecodeParams* target = m_pRawDecodeParams;
    if (target == nullptr || pParams == nullptr || pParams == target) return;
    target->m_bHalfDecode = pParams->m_bHalfDecode;
    target->m_nRawSrcType = pParams->m_nRawSrcType;
    std::memcpy(target->m_fWhitePointXYZ, pParams->m_fWhitePointXYZ, sizeof(target->m_fWhitePointXYZ));
    std::memcpy(target->m_fCameraXYZ, pParams->m_fCameraXYZ, sizeof(target->m_fCameraXYZ));
    std::memcpy(target->m_fDaylight, pParams->m_fDaylight, sizeof(target->m_fDaylight));
    std::memcpy(target->m_fCamera, pParams->m_fCamera, sizeof(target->m_fCamera));
    std::memcpy(target->m_fScale, pParams->m_fScale, sizeof(target->m_fScale));

    // The new texts are copied before the old ones are freed: a host that
    // passes a copy of this very record shares our arrays.
    int32_t makeLength, modelLength, loadrawTypeLength;
    uint8_t* make = CopyText(pParams->m_pMake, pParams->m_nMakeLength, &makeLength);
    uint8_t* model = CopyText(pParams->m_pModel, pParams->m_nModelLength, &modelLength);
    uint8_t* loadrawType =
        CopyText(pParams->m_pLoadrawType, pParams->m_nLoadrawTypeLength, &loadrawTypeLength);

    kro::DeleteArray(target->m_pMake);
    kro::DeleteArray(target->m_pModel);
    kro::DeleteArray(target->m_pLoadrawType);
    target->m_nMakeLength = target->m_nModelLength = target->m_nLoadrawTypeLength = 0;

    target->m_nLoadrawSubType = pParams->m_nLoadrawSubType;
    target->m_nInterpolateType = pParams->m_nInterpolateType;

    target->m_pMake = make;
    target->m_nMakeLength = makeLength;
    target->m_pModel = model;
    target->m_nModelLength = modelLength;
    target->m_pLoadrawType = loadrawType;
    target->m_nLoadrawTypeLength = loadrawTypeLength;
}
