/* A host written in C: it reaches every slot of every interface by its
 * index, reads and sets members by their offsets, and implements the trace
 * sink itself. Exits with 0 when every check held, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(KRO_CHOST_PYTHON)
#include <Python.h>
#endif

#include "kro_host.h"

static int g_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)
#define CHECK_EQ(a, b)                                                                                       \
    do {                                                                                                     \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                                \
        if (va_ != vb_) {                                                                                    \
            fprintf(stderr, "%s:%d: %s == %s failed: %lld != %lld\n", __FILE__, __LINE__, #a, #b, va_, vb_); \
            ++g_failures;                                                                                    \
        }                                                                                                    \
    } while (0)
/* Stops here: what follows would only crash. */
#define REQUIRE(cond)                                                                         \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s:%d: required check failed: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                          \
        }                                                                                     \
    } while (0)

/* ---- the host's trace sink ---- */

typedef struct {
    KroSink base;
    int lines;
    int reservedCalls;
    wchar_t last[1024];
} HostSink;

static int32_t SinkReserved(KroSink* self) {
    ++((HostSink*)self)->reservedCalls;
    return 0;
}

static int32_t SinkTrace(KroSink* self, const wchar_t* line) {
    HostSink* sink = (HostSink*)self;
    ++sink->lines;
    wcsncpy(sink->last, line, sizeof sink->last / sizeof sink->last[0] - 1);
    return 0;
}

static const KroSinkVtbl kSinkVtbl = {SinkReserved, SinkReserved, SinkReserved, SinkTrace};

/* ---- helpers ---- */

static unsigned long Low32(const void* p) { return (unsigned long)((uintptr_t)p & 0xFFFFFFFFu); }

static KroImage* NewImage(KroAllocator* allocator, int32_t w, int32_t h, int32_t bpp, int32_t kind) {
    KroImage* image = NULL;
    CHECK_EQ(allocator->vtbl->CreateImageBuffer(allocator, &image, w, h, bpp, kind), KRO_OK);
    REQUIRE(image != NULL);
    return image;
}

static uint32_t ReadU32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* An image buffer of the host's own: a table of functions and nothing more,
 * no type information before it. The library must refuse it unread. */
static int g_foreignCalls;
static int32_t ForeignInt(KroImage* self) {
    (void)self;
    return ++g_foreignCalls;
}
static bool ForeignBool(KroImage* self) {
    (void)self;
    return ++g_foreignCalls > 0;
}
static bool ForeignLock(KroImage* self, void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) {
    (void)self, (void)ppStorage, (void)pnWidth, (void)pnHeight;
    return ++g_foreignCalls > 0;
}
static void* ForeignDestroy(void* self, unsigned int flags) {
    (void)flags;
    ++g_foreignCalls;
    return self;
}
static const struct {
    void* typeInformation; /* where a C++ compiler would look for it */
    KroImageBufferVtbl vtbl;
} kForeignTable = {NULL,
                   {ForeignInt, ForeignInt, ForeignLock, ForeignBool, ForeignInt, ForeignInt, ForeignInt,
                    ForeignBool, ForeignDestroy}};

/* ---- each interface ---- */

/* Slots 0 to 19 of a contiguous image buffer, and allocator slot 3. */
static void DriveImage(KroAllocator* allocator) {
    KroImage* image = NewImage(allocator, 4, 2, 3, KRO_CONTIGUOUS);
    const KroImageVtbl* v = image->vtbl;
    void* storage = NULL;
    int32_t w = 0, h = 0, i;
    uint8_t host[24], back[24];
    void* handle = image;

    CHECK_EQ(v->GetWidth(image), 4);
    CHECK_EQ(v->GetHeight(image), 2);
    CHECK_EQ(v->GetBytesPerPixel(image), 3);
    CHECK(!v->QueryFlag(image));
    CHECK_EQ(v->AddRef(image), 2);
    CHECK_EQ(image->m_lRefCount, 2);
    CHECK_EQ(v->Release(image), 1);

    REQUIRE(v->Lock(image, &storage, &w, &h));
    REQUIRE(storage != NULL);
    CHECK_EQ(w, 4);
    CHECK_EQ(h, 2);
    CHECK(storage == image->m_pData);
    CHECK(image->m_ppLines[1] == image->m_pData + 12);
    ((uint8_t*)storage)[23] = 0x7F;
    CHECK(v->Unlock(image));
    CHECK(v->GetStorage(image) == storage);
    CHECK_EQ(v->GetBlockCount(image), 1);
    CHECK_EQ(v->GetBlockSize(image), 24);
    REQUIRE(v->GetMappingName(image) != NULL);
    CHECK_EQ(wcslen(v->GetMappingName(image)), 0);

    /* Bulk copy both ways through the allocator. */
    CHECK_EQ(allocator->vtbl->CopyImageData(allocator, &handle, back, 0, 24, true), KRO_OK);
    CHECK_EQ(back[23], 0x7F);
    for (i = 0; i < 24; ++i) host[i] = (uint8_t)(i + 1);
    CHECK_EQ(allocator->vtbl->CopyImageData(allocator, &handle, host, 0, 24, false), KRO_OK);
    CHECK(memcmp(storage, host, 24) == 0);

    /* The decode record as the host builds it: its sequences are three
     * pointers each, read by the library and copied into its own record. */
    {
        int64_t values[3] = {11, -22, 33};
        KroDecodeInfo info;
        memset(&info, 0, sizeof info);
        info.m_bDecodeFlag = false;
        info.m_nDecodeValue = 7;
        info.m_dInfoF = 2.5;
        info.m_vecListB.first = values;
        info.m_vecListB.last = values + 3;
        info.m_vecListB.end = values + 3;
        info.m_aMatrix[2][2] = 99;
        CHECK(v->GetDecodeInfoFlag(image));
        CHECK_EQ(v->GetDecodeInfoValue(image), 1);
        v->SetDecodeInfo(image, &info);
        CHECK(!v->GetDecodeInfoFlag(image));
        CHECK_EQ(v->GetDecodeInfoValue(image), 7);
        REQUIRE(image->m_pDecodeInfo != NULL);
        {
            const KroDecodeInfo* copy = image->m_pDecodeInfo;
            CHECK_EQ(copy->m_vecListB.last - copy->m_vecListB.first, 3);
            CHECK(copy->m_vecListB.first != values);
            CHECK(memcmp(copy->m_vecListB.first, values, sizeof values) == 0);
            CHECK(copy->m_vecListA.first == copy->m_vecListA.last);
            CHECK(copy->m_dInfoF == 2.5);
            CHECK_EQ(copy->m_aMatrix[2][2], 99);
        }
    }

    /* The raw parameters, and their dictionary where the build has Python. */
    {
        uint8_t make[] = "Kro";
        KroRawDecodeParams params;
        PyObject* dict;
        memset(&params, 0, sizeof params);
        params.m_nRawSrcType = 5;
        params.m_fScale[3] = 1.5f;
        params.m_pMake = make;
        params.m_nMakeLength = 4;
        v->SetRawDecodeParams(image, &params);
        REQUIRE(image->m_pRawDecodeParams != NULL);
        CHECK_EQ(image->m_pRawDecodeParams->m_nRawSrcType, 5);
        CHECK_EQ(image->m_pRawDecodeParams->m_nMakeLength, 4);
        CHECK(image->m_pRawDecodeParams->m_pMake != make);
#if defined(KRO_CHOST_PYTHON)
        dict = v->GetRawDecodeParamsDict(image);
        REQUIRE(dict != NULL);
        CHECK_EQ(PyDict_Size(dict), 12);
        CHECK(PyUnicode_CompareWithASCIIString(PyDict_GetItemString(dict, "strMake"), "Kro") == 0);
        CHECK_EQ(PyLong_AsLong(PyDict_GetItemString(dict, "RawSrcType")), 5);
        Py_DECREF(dict);
#elif defined(KRO_CHOST_NO_PYTHON)
        dict = v->GetRawDecodeParamsDict(image);
        CHECK(dict == NULL); /* no interpreter in this host: no dictionary */
#else
        (void)dict;
#endif
    }

    CHECK_EQ(v->Release(image), 0);
}

/* The dumps of a 2 x 1 grey image, then its end through slot 8 with flag 1. */
static void DriveDumps(KroAllocator* allocator) {
    KroImage* image = NewImage(allocator, 2, 1, 1, KRO_CONTIGUOUS);
    const char* path = HostScratchPath("dump.bmp");
    char dtor[64];
    int dtors;
    unsigned char file[1200];
    size_t n;
    FILE* f;

    image->m_pData[0] = 0xAB;
    image->m_pData[1] = 0x05;
    image->vtbl->DumpPixels(image);
    CHECK_EQ(HostOutputCount("[CZEMImageBuffer][CZEMImageBuffer][0][0] ab\n"), 1);
    CHECK_EQ(HostOutputCount("[CZEMImageBuffer][CZEMImageBuffer][1][0] 5\n"), 1);

    REQUIRE(image->vtbl->DumpToFile(image, path));
    f = fopen(path, "rb");
    REQUIRE(f != NULL);
    n = fread(file, 1, sizeof file, f);
    fclose(f);
    CHECK_EQ(n, 1082);
    CHECK(file[0] == 'B' && file[1] == 'M');
    CHECK_EQ(ReadU32(file + 2), 1082);
    CHECK_EQ(ReadU32(file + 10), 1078);
    CHECK_EQ((int32_t)ReadU32(file + 22), -1);
    CHECK(n == 1082 && file[1078] == 0xAB && file[1079] == 0x05 && file[1080] == 0 && file[1081] == 0);

    /* The entry an MSVC host's delete calls: destroys, frees, answers the
     * address. The destructor's line shows it ran (an earlier buffer may
     * have had the same address). */
    snprintf(dtor, sizeof dtor, "[  dtor  ] m_lRefCount=-01, %lx\n", Low32(image));
    dtors = HostOutputCount(dtor);
    CHECK(image->vtbl->Destroy(image, 1) == (void*)image);
    CHECK_EQ(HostOutputCount(dtor), dtors + 1);
}

/* Chunked storage through slot 0 and a named section through slot 1. */
static void DriveStorageKinds(KroAllocator* allocator) {
    KroImage* chunked = NewImage(allocator, 512, 300, 4, KRO_CHUNKED);
    KroImage* mapped = NULL;
    uint8_t** rows;
    const wchar_t* name;
    static const wchar_t kPrefix[] = L"CZEMImageBufferFMObject-pid";

    CHECK_EQ(chunked->m_nStorageKind, KRO_CHUNKED);
    CHECK_EQ(chunked->vtbl->GetBlockCount(chunked), 3); /* 128 + 128 + 44 rows */
    CHECK_EQ(chunked->vtbl->GetBlockSize(chunked), 262144);
    rows = (uint8_t**)chunked->vtbl->GetStorage(chunked);
    REQUIRE(rows != NULL);
    CHECK(rows == chunked->m_ppLines);
    CHECK(rows[1] == rows[0] + 2048);
    rows[299][2047] = 1; /* the last row's last byte is there */
    CHECK_EQ(wcslen(chunked->vtbl->GetMappingName(chunked)), 0);
    CHECK_EQ(chunked->vtbl->Release(chunked), 0);

    CHECK_EQ(allocator->vtbl->CreateFileMappingImageBuffer(allocator, &mapped, 64, 64, 4, KRO_CONTIGUOUS),
             KRO_OK);
    REQUIRE(mapped != NULL);
    CHECK(mapped->m_hFileMapping != NULL);
    name = mapped->vtbl->GetMappingName(mapped);
    REQUIRE(name != NULL);
    CHECK(wcsncmp(name, kPrefix, wcslen(kPrefix)) == 0);
    CHECK(name == mapped->m_szMappingName);
    CHECK_EQ(mapped->vtbl->GetBlockSize(mapped), 64 * 64 * 4);
    CHECK_EQ(mapped->vtbl->Release(mapped), 0);
}

/* Slots 0 to 6 of an encode buffer; two end through Release, one through
 * the destructor slot. */
static void DriveEncode(KroAllocator* allocator) {
    KroEncode* encode = NULL;
    void* data = NULL;
    int32_t size = 0;

    CHECK_EQ(allocator->vtbl->CreateEncodeBuffer(allocator, &encode, 100), KRO_OK);
    REQUIRE(encode != NULL);
    CHECK_EQ(encode->vtbl->GetSize(encode), 100);
    CHECK(encode->vtbl->Lock(encode, &data, &size));
    CHECK(data != NULL);
    CHECK_EQ(size, 100);
    memset(data, 0x5A, 100);
    CHECK(encode->vtbl->GetData(encode) == data);
    CHECK(encode->vtbl->Unlock(encode));
    CHECK_EQ(encode->vtbl->AddRef(encode), 2);
    CHECK_EQ(encode->vtbl->Release(encode), 1);
    CHECK(encode->vtbl->Destroy(encode, 1) == (void*)encode);

    /* Sizes of 2 GiB and more are created; the host reads them unsigned. */
    encode = NULL;
    CHECK_EQ(allocator->vtbl->CreateEncodeBuffer(allocator, &encode, 0xC0000000u), KRO_OK);
    REQUIRE(encode != NULL);
    CHECK_EQ((uint32_t)encode->vtbl->GetSize(encode), 0xC0000000u);
    CHECK_EQ(encode->vtbl->Release(encode), 0);
}

/* Slots 0 to 18 of a frame buffer, its host-set members, and a follower
 * that takes its clock through m_pSyncBuffer. */
static void DriveGif(KroAllocator* allocator, HostSink* sink) {
    KroGif* gif = NULL;
    KroGif* follower = NULL;
    KroImage* frames[3];
    KroImage* effect = NewImage(allocator, 2, 2, 4, KRO_CONTIGUOUS);
    KroImage* got;
    KroImage foreign;
    void* storage = NULL;
    void* handle;
    uint8_t host[4];
    int32_t w = 0, h = 0, i;
    const KroGifVtbl* v;

    for (i = 0; i < 3; ++i) frames[i] = NewImage(allocator, 2, 2, 4, KRO_CONTIGUOUS);
    CHECK_EQ(allocator->vtbl->CreateGifBuffer(allocator, &gif), KRO_OK);
    CHECK_EQ(allocator->vtbl->CreateGifBuffer(allocator, &follower), KRO_OK);
    REQUIRE(gif != NULL && follower != NULL);
    v = gif->vtbl;

    /* A frame buffer has no pixels to copy. */
    handle = gif;
    CHECK_EQ(allocator->vtbl->CopyImageData(allocator, &handle, host, 0, 4, true), KRO_E_POINTER);
    /* Nor has an object of the host's own, which no list takes either. */
    memset(&foreign, 0, sizeof foreign);
    foreign.vtbl = (const KroImageVtbl*)&kForeignTable.vtbl;
    handle = &foreign;
    CHECK_EQ(allocator->vtbl->CopyImageData(allocator, &handle, host, 0, 4, false), KRO_E_POINTER);

    CHECK_EQ(gif->m_nDelayTime, 33);
    CHECK(v->SetDelayTime(gif, 100));
    CHECK_EQ(gif->m_nDelayTime, 100);
    CHECK(sink->lines > 0 && wcsstr(sink->last, L"nMillisecond : 100") != NULL);
    CHECK(!v->SetDelayTime(gif, 0));
    CHECK_EQ(gif->m_nDelayTime, 100);
    CHECK_EQ(sink->reservedCalls, 0);

    CHECK(v->InitBufferList(gif, 2, 4));
    CHECK_EQ(v->GetBufferCount(gif), 2);
    CHECK(v->UpdateBufferCount(gif, 3));
    CHECK_EQ(v->GetBufferCount(gif), 3);
    CHECK_EQ(gif->m_nBufferMaxCount, 4);
    for (i = 0; i < 3; ++i) CHECK(v->SetBufferList(gif, i, frames[i], false, false, true));
    CHECK(!v->SetBufferList(gif, 0, follower, false, false, true)); /* not an image buffer */
    CHECK(!v->SetEffectList(gif, 0, &foreign, true, true, true));
    CHECK_EQ(g_foreignCalls, 0);
    CHECK(v->SetEffectList(gif, 1, effect, false, false, true));
    CHECK_EQ(frames[0]->m_lRefCount, 2);
    CHECK_EQ(v->GetWidth(gif), 2);
    CHECK_EQ(v->GetHeight(gif), 2);
    CHECK_EQ(v->GetBytesPerPixel(gif), 4);
    CHECK(!v->QueryFlag(gif));

    got = v->GetBuffer(gif, -1, true);
    CHECK(got == frames[2]);
    CHECK_EQ(frames[2]->m_lRefCount, 3);
    if (got != NULL) CHECK_EQ(got->vtbl->Release(got), 2);

    /* Step 1 is due at 100 ms; its mark (number 2) sends it to the effect list. */
    v->SetEffectParams(gif, 0, 1, 2);
    CHECK_EQ(gif->m_nEffectWindow, 1);
    CHECK_EQ(gif->m_nJumpStep, 2);
    v->SetEffectMark(gif, 2, true);
    v->SetReleaseBuffer(gif, true);
    CHECK(gif->m_bReleaseBuffer);
    gif->m_dwFixedTime = 100;
    gif->m_bAnimate = true;
    gif->m_bEnableEffect = true;
    REQUIRE(v->Lock(gif, &storage, &w, &h));
    CHECK(storage == effect->m_pData);
    CHECK_EQ(w, 2);
    CHECK_EQ(h, 2);
    CHECK_EQ(gif->m_nCurIndex, 1);
    CHECK_EQ(gif->m_nJumpOffset, 2);
    CHECK(v->Unlock(gif));

    /* The follower holds a reference on its source and takes its base time,
     * base index and delay: at 200 ms it stands at step 2, not 200 / 33. */
    CHECK_EQ(v->AddRef(gif), 2);
    follower->m_pSyncBuffer = gif;
    follower->m_bAnimate = true;
    follower->m_dwFixedTime = 200;
    CHECK(follower->vtbl->InitBufferList(follower, 3, 3));
    for (i = 0; i < 3; ++i) CHECK(follower->vtbl->SetBufferList(follower, i, frames[i], false, false, true));
    follower->vtbl->SetReleaseBuffer(follower, true);
    REQUIRE(follower->vtbl->Lock(follower, &storage, &w, &h));
    CHECK_EQ(follower->m_nDelayTime, 100);
    /* (200 / 100 + the source's offset 2) mod 3 */
    CHECK_EQ(follower->m_nCurIndex, 1);
    CHECK(storage == frames[1]->m_pData);
    CHECK(follower->vtbl->Unlock(follower));

    /* The follower's end releases its entries and its source. */
    CHECK_EQ(follower->vtbl->Release(follower), 0);
    CHECK_EQ(gif->m_lRefCount, 1);
    CHECK_EQ(frames[0]->m_lRefCount, 2);
    CHECK_EQ(v->Release(gif), 0);
    for (i = 0; i < 3; ++i) CHECK_EQ(frames[i]->vtbl->Release(frames[i]), 0);
    CHECK_EQ(effect->vtbl->Release(effect), 0);
}

int main(void) {
    KroAllocator* allocator;
    HostSink sink;

    HostSetUp();
#if defined(KRO_CHOST_PYTHON)
    /* Kept until the process ends, as a host's interpreter is. Its blocks
     * come from malloc, so that a leak checker can follow them. */
    {
        PyPreConfig preconfig;
        PyPreConfig_InitPythonConfig(&preconfig);
        preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
        Py_PreInitialize(&preconfig);
        Py_Initialize();
    }
#endif
    memset(&sink, 0, sizeof sink);
    sink.base.vtbl = &kSinkVtbl;

    allocator = CreateKroBufferAllocator();
    REQUIRE(allocator != NULL);
    allocator->vtbl->SetTraceSink(allocator, &sink.base);

    DriveImage(allocator);
    DriveDumps(allocator);
    DriveStorageKinds(allocator);
    DriveEncode(allocator);
    DriveGif(allocator, &sink);

    allocator->vtbl->SetTraceSink(allocator, NULL);
    DeleteKroBufferAllocator(allocator);
    DeleteKroBufferAllocator(NULL);
    HostTearDown();
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("C host: every slot held\n");
    return 0;
}
