// The library's interfaces as a C++ host built with MSVC declares them in
// its own header: virtual destructors where the interfaces have them,
// members in order, the standard-library members as MSVC's release library
// lays them out. Nothing here comes from the library's headers; the
// compiler's MSVC ABI decides every vftable index and offset.
#pragma once

typedef decltype(sizeof(0)) size_t;
typedef int int32_t;
typedef unsigned int uint32_t;
typedef long long int64_t;
typedef unsigned long long uint64_t;
typedef unsigned char uint8_t;
typedef int KroStatus;
// Left incomplete: the host only passes pointers to it, so it needs no Python header.
struct _object;
typedef _object PyObject;

constexpr KroStatus KRO_OK = 0;
// The failure codes have the top bit set and are therefore negative as a KroStatus.
constexpr KroStatus KRO_E_CREATE_FAILED = static_cast<KroStatus>(0x82000002u);
constexpr KroStatus KRO_E_POINTER = static_cast<KroStatus>(0x80004003u);
enum { KRO_CONTIGUOUS = 0, KRO_CHUNKED = 1, KRO_PLANAR = 2 };

// CRITICAL_SECTION: 40 bytes on x64.
struct HostCriticalSection {
    void* words[5];
};

// MSVC's release std::vector<T>: first, last, end of storage.
template <typename T>
struct MsvcVector {
    T* first;
    T* last;
    T* end;
};
// MSVC's release std::vector<bool>: a std::vector<unsigned int> of words,
// mark i in bit i % 32 of word i / 32, and the number of marks.
struct MsvcVectorBool {
    MsvcVector<unsigned int> words;
    size_t size;
};

// Declaration order is the contract: AddRef is slot 0, QueryFlag slot 7 and the destructor slot 8.
// Moving or inserting a method would send calls to the wrong function.
class IImageBuffer {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) = 0;
    virtual bool Unlock() = 0;
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetBytesPerPixel() = 0;
    virtual bool QueryFlag() = 0;
    virtual ~IImageBuffer() {}
};

// Here the destructor comes first and takes slot 0, so AddRef is slot 1 and GetData slot 6.
class IEncodeBuffer {
public:
    virtual ~IEncodeBuffer() {}
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual bool Lock(void** ppData, int32_t* pnSize) = 0;
    virtual bool Unlock() = 0;
    // Sizes from 0x80000000 up come back negative; 0xC0000000 has to be cast to uint32_t to be
    // read.
    virtual int32_t GetSize() = 0;
    virtual void* GetData() = 0;
};

// The host implements this one and the library calls it. The reserved methods keep Trace in slot
// 3, and a virtual destructor would add a slot to the table.
class ITraceSink {
public:
    virtual int32_t Reserved0() = 0;
    virtual int32_t Reserved1() = 0;
    virtual int32_t Reserved2() = 0;
    virtual int32_t Trace(const wchar_t* pszLine) = 0;
};

// Has no virtual destructor, so an allocator is ended with DeleteKroBufferAllocator and not with
// delete.
class IBufferAllocator {
public:
    virtual KroStatus CreateImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                        int32_t nBpp, int32_t nStorageKind) = 0;
    virtual KroStatus CreateFileMappingImageBuffer(IImageBuffer** ppBuffer, int32_t nWidth, int32_t nHeight,
                                                   int32_t nBpp, int32_t nStorageKind) = 0;
    virtual KroStatus CreateEncodeBuffer(IEncodeBuffer** ppBuffer, uint32_t nSize) = 0;
    // bCopyOut true copies from the image to pHostMemory, false from pHostMemory into the image.
    virtual KroStatus CopyImageData(IImageBuffer** ppBuffer, uint8_t* pHostMemory, int32_t nOffset,
                                    uint64_t nLength, bool bCopyOut) = 0;
    virtual KroStatus CreateGifBuffer(IImageBuffer** ppBuffer) = 0;
    virtual void SetTraceSink(ITraceSink* pSink) = 0;
};

// Natural alignment leaves three bytes unused after m_bDecodeFlag, so m_nInfoC is at 12. The three
// vectors then start at 40, 64 and 88.
struct DecodeInfo {
    int32_t m_nInfoA;
    int32_t m_nInfoB;
    bool m_bDecodeFlag;
    int32_t m_nInfoC;
    int64_t m_llInfoD;
    int64_t m_llInfoE;
    double m_dInfoF;
    MsvcVector<int64_t> m_vecListA;
    MsvcVector<int64_t> m_vecListB;
    MsvcVector<int64_t> m_vecListC;
    // Ends at 116; four bytes of padding put m_aTriple at 120.
    int32_t m_nDecodeValue;
    int64_t m_aTriple[3];
    int64_t m_aMatrix[3][3];
};

// The floats run from 4 to 112. The one-byte m_bHalfDecode is padded to 116, and m_pMake needs
// four more bytes after 124 to be aligned at 128.
struct RawDecodeParams {
    int32_t m_nRawSrcType;
    float m_fWhitePointXYZ[3];
    float m_fCameraXYZ[4][3];
    float m_fDaylight[4];
    float m_fCamera[4];
    float m_fScale[4];
    uint8_t m_bHalfDecode;
    int32_t m_nLoadrawSubType;
    int32_t m_nInterpolateType;
    // Each text is a pointer with its own length; for "Kro" the host passes 4, which includes the
    // terminator.
    uint8_t* m_pMake;
    int32_t m_nMakeLength;
    uint8_t* m_pModel;
    int32_t m_nModelLength;
    uint8_t* m_pLoadrawType;
    int32_t m_nLoadrawTypeLength;
};

// Its own methods continue the base table, from GetStorage in slot 9 to DumpToFile in slot 19. The
// host never constructs one: it casts a pointer from the allocator, so the members below must
// match the library's object.
class CZEMImageBuffer : public IImageBuffer {
public:
    virtual void* GetStorage() = 0;
    virtual void SetDecodeInfo(DecodeInfo* pInfo) = 0;
    virtual bool GetDecodeInfoFlag() = 0;
    virtual int32_t GetDecodeInfoValue() = 0;
    virtual void DumpPixels() = 0;
    virtual void SetRawDecodeParams(RawDecodeParams* pParams) = 0;
    virtual PyObject* GetRawDecodeParamsDict() = 0;
    virtual wchar_t* GetMappingName() = 0;
    virtual int32_t GetBlockCount() = 0;
    virtual int32_t GetBlockSize() = 0;
    virtual bool DumpToFile(const char* pszFileName) = 0;

    HostCriticalSection m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nStorageKind;
    uint8_t* m_pData;
    uint8_t** m_ppLines;
    uint8_t** m_ppPlanes;
    // The block store, which the host leaves alone: 88 bytes of fields and
    // a name of 260 wide characters.
    unsigned char m_BlockBuffer[88 + 260 * sizeof(wchar_t)];
    void* m_hFileMapping;
    void* m_pMapView;
    wchar_t m_szMappingName[260];
    DecodeInfo* m_pDecodeInfo;
    RawDecodeParams* m_pRawDecodeParams;
};

// Slot 9 is SetDelayTime here but GetStorage in CZEMImageBuffer, so a cast to the wrong one of the
// two calls an unrelated function.
class CZEMGifBuffer : public IImageBuffer {
public:
    virtual bool SetDelayTime(int32_t nMillisecond) = 0;
    virtual bool InitBufferList(int32_t nCount, int32_t nMaxCount) = 0;
    virtual bool UpdateBufferCount(int32_t nCount) = 0;
    virtual bool SetBufferList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef) = 0;
    virtual bool SetEffectList(int32_t index, IImageBuffer* pBuffer, bool bRelease, bool bSwapOut,
                               bool bAddRef) = 0;
    virtual int32_t GetBufferCount() = 0;
    // With bAddRef the caller receives a reference and owes a Release.
    virtual IImageBuffer* GetBuffer(int32_t index, bool bAddRef) = 0;
    virtual void SetEffectParams(int32_t nPeriod, int32_t nWindow, int32_t nJumpStep) = 0;
    virtual void SetEffectMark(int32_t nIndex, bool bMark) = 0;
    virtual void SetReleaseBuffer(bool bReleaseBuffer) = 0;

    HostCriticalSection m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nDelayTime;
    uint32_t m_dwFixedTime;
    int32_t m_nCurIndex;
    int32_t m_nBufferCount;
    int32_t m_nBufferMaxCount;
    IImageBuffer** m_ppBufferList;
    IImageBuffer** m_ppEffectList;
    bool m_bAnimate;
    uint32_t m_dwBaseTime;
    int32_t m_nBaseIndex;
    bool m_bReleaseBuffer;
    // Takes 32 bytes from 120, which puts m_nEffectPeriod at 152.
    MsvcVectorBool m_vecEffectMark;
    int32_t m_nEffectPeriod;
    int32_t m_nEffectWindow;
    int32_t m_nJumpStep;
    bool m_bEnableEffect;
    int32_t m_nJumpOffset;
    // A reference is given up through this pointer when the buffer ends, so the host calls AddRef
    // on the source before setting it.
    CZEMGifBuffer* m_pSyncBuffer;
};

// MSVC's figures, written out.
static_assert(sizeof(MsvcVectorBool) == 32, "MSVC's release std::vector<bool>");
// The offsets checked here mostly lie behind padding or an embedded type, where a wrong size or
// alignment would show. A mismatch stops the build instead of letting the host read the wrong
// member.
static_assert(__builtin_offsetof(DecodeInfo, m_vecListB) == 64, "DecodeInfo");
static_assert(__builtin_offsetof(DecodeInfo, m_nDecodeValue) == 112, "DecodeInfo");
static_assert(sizeof(DecodeInfo) == 216, "DecodeInfo");
static_assert(__builtin_offsetof(RawDecodeParams, m_pMake) == 128, "RawDecodeParams");
static_assert(sizeof(RawDecodeParams) == 176, "RawDecodeParams");
static_assert(__builtin_offsetof(CZEMImageBuffer, m_cs) == 8, "CZEMImageBuffer");
static_assert(__builtin_offsetof(CZEMImageBuffer, m_BlockBuffer) == 96, "CZEMImageBuffer");
// 704 for m_hFileMapping plus two 8-byte pointers.
static_assert(__builtin_offsetof(CZEMImageBuffer, m_szMappingName) == 720, "CZEMImageBuffer");
static_assert(__builtin_offsetof(CZEMImageBuffer, m_pRawDecodeParams) == 1248, "CZEMImageBuffer");
static_assert(__builtin_offsetof(CZEMGifBuffer, m_dwFixedTime) == 68, "CZEMGifBuffer");
static_assert(__builtin_offsetof(CZEMGifBuffer, m_bAnimate) == 104, "CZEMGifBuffer");
static_assert(__builtin_offsetof(CZEMGifBuffer, m_vecEffectMark) == 120, "CZEMGifBuffer");
static_assert(__builtin_offsetof(CZEMGifBuffer, m_bEnableEffect) == 164, "CZEMGifBuffer");
static_assert(__builtin_offsetof(CZEMGifBuffer, m_pSyncBuffer) == 176, "CZEMGifBuffer");
static_assert(sizeof(CZEMGifBuffer) == 184, "CZEMGifBuffer");

// C linkage keeps the exported names free of C++ decoration.
extern "C" __declspec(dllimport) IBufferAllocator* CreateKroBufferAllocator();
extern "C" __declspec(dllimport) void DeleteKroBufferAllocator(IBufferAllocator* pAllocator);
