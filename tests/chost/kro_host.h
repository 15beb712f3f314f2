/* The library as a host written in C sees it: tables of function pointers
 * in slot order and the members it reads or sets, at their offsets. Nothing
 * here comes from the library's C++ headers; a C compiler knows no C++ ABI,
 * so this is also the view of a host built with another C++ compiler.
 *
 * A member function's object is its first argument, on x86-64 System V and
 * on Win64 alike, so slot i is called as vtbl->slot(object, arguments...).
 */
#ifndef KRO_HOST_H
#define KRO_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/* C99 has no static assertion of its own. */
#define HOST_ASSERT_CAT2(a, b) a##b
#define HOST_ASSERT_CAT(a, b) HOST_ASSERT_CAT2(a, b)
#define HOST_STATIC_ASSERT(cond) typedef char HOST_ASSERT_CAT(host_static_assert_, __LINE__)[(cond) ? 1 : -1]

typedef struct KroAllocator KroAllocator;
typedef struct KroImage KroImage;
typedef struct KroGif KroGif;
typedef struct KroEncode KroEncode;
typedef struct KroSink KroSink;
typedef struct KroDecodeInfo KroDecodeInfo;
typedef struct KroRawDecodeParams KroRawDecodeParams;
#ifndef Py_PYTHON_H
typedef struct _object PyObject; /* as Python.h declares it */
#endif

enum { KRO_CONTIGUOUS = 0, KRO_CHUNKED = 1, KRO_PLANAR = 2 };
#define KRO_OK 0
#define KRO_E_CREATE_FAILED ((int32_t)0x82000002u)
#define KRO_E_POINTER ((int32_t)0x80004003u)

/* The destructor's one entry: the object and a flags word; bit 0 frees the
 * memory; the result is the object's address. */
typedef void* (*KroDestructorSlot)(void* self, unsigned int flags);

typedef struct {
    int32_t (*CreateImageBuffer)(KroAllocator* self, KroImage** ppBuffer, int32_t width, int32_t height,
                                 int32_t bpp, int32_t kind);
    int32_t (*CreateFileMappingImageBuffer)(KroAllocator* self, KroImage** ppBuffer, int32_t width,
                                            int32_t height, int32_t bpp, int32_t kind);
    int32_t (*CreateEncodeBuffer)(KroAllocator* self, KroEncode** ppBuffer, uint32_t size);
    int32_t (*CopyImageData)(KroAllocator* self, void** ppBuffer, uint8_t* host, int32_t offset,
                             uint64_t length, bool copyOut);
    int32_t (*CreateGifBuffer)(KroAllocator* self, KroGif** ppBuffer);
    void (*SetTraceSink)(KroAllocator* self, KroSink* sink);
} KroAllocatorVtbl;

struct KroAllocator {
    const KroAllocatorVtbl* vtbl;
};

/* Slots 0 to 8, shared by both image-buffer classes. */
#define KRO_IMAGE_BUFFER_SLOTS(Self)                                                  \
    int32_t (*AddRef)(Self * self);                                                   \
    int32_t (*Release)(Self * self);                                                  \
    bool (*Lock)(Self * self, void** ppStorage, int32_t* pnWidth, int32_t* pnHeight); \
    bool (*Unlock)(Self * self);                                                      \
    int32_t (*GetWidth)(Self * self);                                                 \
    int32_t (*GetHeight)(Self * self);                                                \
    int32_t (*GetBytesPerPixel)(Self * self);                                         \
    bool (*QueryFlag)(Self * self);                                                   \
    KroDestructorSlot Destroy;

/* What every IImageBuffer has. */
typedef struct {
    KRO_IMAGE_BUFFER_SLOTS(KroImage)
} KroImageBufferVtbl;

typedef struct {
    KRO_IMAGE_BUFFER_SLOTS(KroImage)
    void* (*GetStorage)(KroImage* self);                                    /* 9 */
    void (*SetDecodeInfo)(KroImage* self, KroDecodeInfo* info);             /* 10 */
    bool (*GetDecodeInfoFlag)(KroImage* self);                              /* 11 */
    int32_t (*GetDecodeInfoValue)(KroImage* self);                          /* 12 */
    void (*DumpPixels)(KroImage* self);                                     /* 13 */
    void (*SetRawDecodeParams)(KroImage* self, KroRawDecodeParams* params); /* 14 */
    PyObject* (*GetRawDecodeParamsDict)(KroImage* self);                    /* 15 */
    wchar_t* (*GetMappingName)(KroImage* self);                             /* 16 */
    int32_t (*GetBlockCount)(KroImage* self);                               /* 17 */
    int32_t (*GetBlockSize)(KroImage* self);                                /* 18 */
    bool (*DumpToFile)(KroImage* self, const char* path);                   /* 19 */
} KroImageVtbl;

typedef struct {
    KRO_IMAGE_BUFFER_SLOTS(KroGif)
    bool (*SetDelayTime)(KroGif* self, int32_t ms);                        /* 9 */
    bool (*InitBufferList)(KroGif* self, int32_t count, int32_t maxCount); /* 10 */
    bool (*UpdateBufferCount)(KroGif* self, int32_t count);                /* 11 */
    bool (*SetBufferList)(KroGif* self, int32_t index, void* buffer, bool release, bool swapOut,
                          bool addRef); /* 12 */
    bool (*SetEffectList)(KroGif* self, int32_t index, void* buffer, bool release, bool swapOut,
                          bool addRef);                                                      /* 13 */
    int32_t (*GetBufferCount)(KroGif* self);                                                 /* 14 */
    KroImage* (*GetBuffer)(KroGif* self, int32_t index, bool addRef);                        /* 15 */
    void (*SetEffectParams)(KroGif* self, int32_t period, int32_t window, int32_t jumpStep); /* 16 */
    void (*SetEffectMark)(KroGif* self, int32_t index, bool mark);                           /* 17 */
    void (*SetReleaseBuffer)(KroGif* self, bool releaseBuffer);                              /* 18 */
} KroGifVtbl;

typedef struct {
    KroDestructorSlot Destroy;                                     /* 0 */
    int32_t (*AddRef)(KroEncode* self);                            /* 1 */
    int32_t (*Release)(KroEncode* self);                           /* 2 */
    bool (*Lock)(KroEncode* self, void** ppData, int32_t* pnSize); /* 3 */
    bool (*Unlock)(KroEncode* self);                               /* 4 */
    int32_t (*GetSize)(KroEncode* self);                           /* 5 */
    void* (*GetData)(KroEncode* self);                             /* 6 */
} KroEncodeVtbl;

struct KroEncode {
    const KroEncodeVtbl* vtbl;
};

/* The trace sink is the host's own object: the library calls slot 3. */
typedef struct {
    int32_t (*Reserved0)(KroSink* self);
    int32_t (*Reserved1)(KroSink* self);
    int32_t (*Reserved2)(KroSink* self);
    int32_t (*Trace)(KroSink* self, const wchar_t* line);
} KroSinkVtbl;

struct KroSink {
    const KroSinkVtbl* vtbl;
};

/* A growable sequence as the record's three pointers: first, last, end of
 * storage. */
typedef struct {
    int64_t* first;
    int64_t* last;
    int64_t* end;
} KroSequence;

struct KroDecodeInfo {
    int32_t m_nInfoA;
    int32_t m_nInfoB;
    bool m_bDecodeFlag;
    int32_t m_nInfoC;
    int64_t m_llInfoD;
    int64_t m_llInfoE;
    double m_dInfoF;
    KroSequence m_vecListA;
    KroSequence m_vecListB;
    KroSequence m_vecListC;
    int32_t m_nDecodeValue;
    int64_t m_aTriple[3];
    int64_t m_aMatrix[3][3];
};

struct KroRawDecodeParams {
    int32_t m_nRawSrcType;
    float m_fWhitePointXYZ[3];
    float m_fCameraXYZ[4][3];
    float m_fDaylight[4];
    float m_fCamera[4];
    float m_fScale[4];
    uint8_t m_bHalfDecode;
    int32_t m_nLoadrawSubType;
    int32_t m_nInterpolateType;
    uint8_t* m_pMake;
    int32_t m_nMakeLength;
    uint8_t* m_pModel;
    int32_t m_nModelLength;
    uint8_t* m_pLoadrawType;
    int32_t m_nLoadrawTypeLength;
};

/* The lock is the platform's: a CRITICAL_SECTION on Windows, a pthread
 * mutex elsewhere, 40 bytes either way. */
typedef struct {
    void* words[5];
} KroLockBytes;

#if defined(_WIN32)
#define KRO_WCHAR_BYTES 2
#define KRO_EFFECT_MARK_BYTES 32 /* MSVC's release std::vector<bool> */
#else
#define KRO_WCHAR_BYTES 4
#define KRO_EFFECT_MARK_BYTES 40 /* libstdc++'s std::vector<bool> */
#endif

/* The image buffer up to its decode records; the block store is skipped as
 * bytes (88 bytes of fields and a name of 260 wide characters). */
struct KroImage {
    const KroImageVtbl* vtbl;
    KroLockBytes m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nStorageKind;
    uint8_t* m_pData;
    uint8_t** m_ppLines;
    uint8_t** m_ppPlanes;
    unsigned char m_BlockBuffer[88 + 260 * KRO_WCHAR_BYTES];
    void* m_hFileMapping;
    void* m_pMapView;
    wchar_t m_szMappingName[260];
    KroDecodeInfo* m_pDecodeInfo;
    KroRawDecodeParams* m_pRawDecodeParams;
};

/* The frame buffer: the host sets m_dwFixedTime, m_bAnimate, m_bEnableEffect
 * and m_pSyncBuffer; the others are here to place them. */
struct KroGif {
    const KroGifVtbl* vtbl;
    KroLockBytes m_cs;
    int32_t m_lRefCount;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nBpp;
    int32_t m_nDelayTime;
    uint32_t m_dwFixedTime;
    int32_t m_nCurIndex;
    int32_t m_nBufferCount;
    int32_t m_nBufferMaxCount;
    KroImage** m_ppBufferList;
    KroImage** m_ppEffectList;
    bool m_bAnimate;
    uint32_t m_dwBaseTime;
    int32_t m_nBaseIndex;
    bool m_bReleaseBuffer;
    union {
        unsigned char bytes[KRO_EFFECT_MARK_BYTES];
        void* align;
    } m_vecEffectMark;
    int32_t m_nEffectPeriod;
    int32_t m_nEffectWindow;
    int32_t m_nJumpStep;
    bool m_bEnableEffect;
    int32_t m_nJumpOffset;
    KroGif* m_pSyncBuffer;
};

/* The figures the host relies on, written out per build. */
HOST_STATIC_ASSERT(offsetof(KroDecodeInfo, m_vecListA) == 40);
HOST_STATIC_ASSERT(offsetof(KroDecodeInfo, m_vecListB) == 64);
HOST_STATIC_ASSERT(offsetof(KroDecodeInfo, m_nDecodeValue) == 112);
HOST_STATIC_ASSERT(offsetof(KroDecodeInfo, m_aMatrix) == 144);
HOST_STATIC_ASSERT(sizeof(KroDecodeInfo) == 216);
HOST_STATIC_ASSERT(offsetof(KroRawDecodeParams, m_pMake) == 128);
HOST_STATIC_ASSERT(sizeof(KroRawDecodeParams) == 176);
HOST_STATIC_ASSERT(offsetof(KroGif, m_dwFixedTime) == 68);
HOST_STATIC_ASSERT(offsetof(KroGif, m_bAnimate) == 104);
HOST_STATIC_ASSERT(offsetof(KroGif, m_vecEffectMark) == 120);
HOST_STATIC_ASSERT(offsetof(KroImage, m_BlockBuffer) == 96);
#if defined(_WIN32)
HOST_STATIC_ASSERT(offsetof(KroGif, m_bEnableEffect) == 164);
HOST_STATIC_ASSERT(offsetof(KroGif, m_pSyncBuffer) == 176);
HOST_STATIC_ASSERT(sizeof(KroGif) == 184);
HOST_STATIC_ASSERT(offsetof(KroImage, m_szMappingName) == 720);
HOST_STATIC_ASSERT(offsetof(KroImage, m_pDecodeInfo) == 1240);
HOST_STATIC_ASSERT(offsetof(KroImage, m_pRawDecodeParams) == 1248);
#else
HOST_STATIC_ASSERT(offsetof(KroGif, m_bEnableEffect) == 172);
HOST_STATIC_ASSERT(offsetof(KroGif, m_pSyncBuffer) == 184);
HOST_STATIC_ASSERT(sizeof(KroGif) == 192);
HOST_STATIC_ASSERT(offsetof(KroImage, m_szMappingName) == 1240);
HOST_STATIC_ASSERT(offsetof(KroImage, m_pDecodeInfo) == 2280);
HOST_STATIC_ASSERT(offsetof(KroImage, m_pRawDecodeParams) == 2288);
#endif

KroAllocator* CreateKroBufferAllocator(void);
void DeleteKroBufferAllocator(KroAllocator* allocator);

/* What differs per system (host_posix.c, host_win32.c). */

/* Turns chunk allocation and the image buffer's messages on, and starts
 * collecting the library's debugger output. Before the first library call. */
void HostSetUp(void);
/* How often text occurs in the debugger output collected so far. */
int HostOutputCount(const char* text);
/* A path for a scratch file of this run. */
const char* HostScratchPath(const char* name);
void HostTearDown(void);

#endif
