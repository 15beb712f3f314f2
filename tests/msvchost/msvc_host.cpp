// A C++ host compiled with the MSVC ABI (clang's MSVC target, no C runtime)
// against the DLL: every slot of the five interfaces called through its own
// declarations (kro_msvc_host.h), members read and set at MSVC's offsets,
// objects ended with delete where a host would. Exits with 0 when every
// check held. With --effect-marks it checks the frame buffer's marks read
// through MSVC's std::vector<bool> representation instead.
#include "host_setup.h"
#include "kro_msvc_host.h"
#include "runtime.h"

namespace {

class HostSink : public ITraceSink {
public:
    int32_t Reserved0() override { return ++reservedCalls; }
    int32_t Reserved1() override { return ++reservedCalls; }
    int32_t Reserved2() override { return ++reservedCalls; }
    int32_t Trace(const wchar_t* pszLine) override {
        ++lines;
        SIZE_T i = 0;
        for (; pszLine[i] != 0 && i + 1 < sizeof(last) / sizeof(last[0]); ++i) last[i] = pszLine[i];
        last[i] = 0;
        return 0;
    }
    int reservedCalls = 0;
    int lines = 0;
    wchar_t last[512] = {};
};

// An image buffer of the host's own, without type information: the library
// must refuse it unread.
int g_foreignCalls = 0;
class ForeignImage : public IImageBuffer {
public:
    int32_t AddRef() override { return ++g_foreignCalls; }
    int32_t Release() override { return ++g_foreignCalls; }
    bool Lock(void**, int32_t*, int32_t*) override { return ++g_foreignCalls > 0; }
    bool Unlock() override { return ++g_foreignCalls > 0; }
    int32_t GetWidth() override { return ++g_foreignCalls; }
    int32_t GetHeight() override { return ++g_foreignCalls; }
    int32_t GetBytesPerPixel() override { return ++g_foreignCalls; }
    bool QueryFlag() override { return ++g_foreignCalls > 0; }
};

CZEMImageBuffer* NewImage(IBufferAllocator* allocator, int32_t w, int32_t h, int32_t bpp, int32_t kind) {
    IImageBuffer* image = nullptr;
    CHECK_EQ(allocator->CreateImageBuffer(&image, w, h, bpp, kind), KRO_OK);
    REQUIRE(image != nullptr);
    return static_cast<CZEMImageBuffer*>(image);
}

uint32_t ReadU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Slots 0 to 19 of a contiguous image buffer, and allocator slot 3.
void DriveImage(IBufferAllocator* allocator) {
    CZEMImageBuffer* image = NewImage(allocator, 4, 2, 3, KRO_CONTIGUOUS);
    void* storage = nullptr;
    int32_t w = 0, h = 0;
    uint8_t host[24], back[24];
    IImageBuffer* handle = image;

    CHECK_EQ(image->GetWidth(), 4);
    CHECK_EQ(image->GetHeight(), 2);
    CHECK_EQ(image->GetBytesPerPixel(), 3);
    CHECK(!image->QueryFlag());
    CHECK_EQ(image->AddRef(), 2);
    CHECK_EQ(image->m_lRefCount, 2);
    CHECK_EQ(image->Release(), 1);

    REQUIRE(image->Lock(&storage, &w, &h));
    REQUIRE(storage != nullptr);
    CHECK_EQ(w, 4);
    CHECK_EQ(h, 2);
    CHECK(storage == image->m_pData);
    CHECK(image->m_ppLines[1] == image->m_pData + 12);
    static_cast<uint8_t*>(storage)[23] = 0x7F;
    CHECK(image->Unlock());
    CHECK(image->GetStorage() == storage);
    CHECK_EQ(image->GetBlockCount(), 1);
    CHECK_EQ(image->GetBlockSize(), 24);
    REQUIRE(image->GetMappingName() != nullptr);
    CHECK_EQ(host::WideLength(image->GetMappingName()), 0);
    CHECK(image->m_hFileMapping == nullptr && image->m_pMapView == nullptr);

    CHECK_EQ(allocator->CopyImageData(&handle, back, 0, 24, true), KRO_OK);
    CHECK_EQ(back[23], 0x7F);
    for (int i = 0; i < 24; ++i) host[i] = static_cast<uint8_t>(i + 1);
    CHECK_EQ(allocator->CopyImageData(&handle, host, 0, 24, false), KRO_OK);
    CHECK(memcmp(storage, host, 24) == 0);
    CHECK_EQ(allocator->CopyImageData(&handle, host, -1, 1, false), KRO_E_POINTER);

    // The decode record as an MSVC host builds it: its vectors are three
    // pointers each, which the library copies into its own record.
    int64_t values[3] = {11, -22, 33};
    DecodeInfo info = {};
    info.m_nDecodeValue = 7;
    info.m_dInfoF = 2.5;
    info.m_vecListB = {values, values + 3, values + 3};
    info.m_aMatrix[2][2] = 99;
    CHECK(image->GetDecodeInfoFlag());
    CHECK_EQ(image->GetDecodeInfoValue(), 1);
    image->SetDecodeInfo(&info);
    CHECK(!image->GetDecodeInfoFlag());
    CHECK_EQ(image->GetDecodeInfoValue(), 7);
    REQUIRE(image->m_pDecodeInfo != nullptr);
    const DecodeInfo* copy = image->m_pDecodeInfo;
    CHECK_EQ(copy->m_vecListB.last - copy->m_vecListB.first, 3);
    CHECK(copy->m_vecListB.first != values);
    CHECK(memcmp(copy->m_vecListB.first, values, sizeof values) == 0);
    CHECK(copy->m_vecListA.first == copy->m_vecListA.last);
    CHECK(copy->m_dInfoF == 2.5);
    CHECK_EQ(copy->m_aMatrix[2][2], 99);

    uint8_t make[] = "Kro";
    RawDecodeParams params = {};
    params.m_nRawSrcType = 5;
    params.m_fScale[3] = 1.5f;
    params.m_pMake = make;
    params.m_nMakeLength = 4;
    image->SetRawDecodeParams(&params);
    REQUIRE(image->m_pRawDecodeParams != nullptr);
    CHECK_EQ(image->m_pRawDecodeParams->m_nRawSrcType, 5);
    CHECK(image->m_pRawDecodeParams->m_fScale[3] == 1.5f);
    CHECK_EQ(image->m_pRawDecodeParams->m_nMakeLength, 4);
    CHECK(image->m_pRawDecodeParams->m_pMake != make);
    CHECK(memcmp(image->m_pRawDecodeParams->m_pMake, make, 4) == 0);
    // No interpreter in this host: no dictionary.
    CHECK(image->GetRawDecodeParamsDict() == nullptr);
    // A line per pixel byte, in hex: the copy above left 1 to 24.
    const int lines = host::OutputCount("[CZEMImageBuffer][CZEMImageBuffer][");
    image->DumpPixels();
    CHECK_EQ(host::OutputCount("[CZEMImageBuffer][CZEMImageBuffer][") - lines, 24);
    CHECK_EQ(host::OutputCount("[CZEMImageBuffer][CZEMImageBuffer][3][1] 18\n"), 1);

    CHECK_EQ(image->Release(), 0);
}

// The file dump of a 2 x 1 grey image, then its end through delete (the
// scalar deleting destructor, slot 8, with "free" set).
void DriveDumps(IBufferAllocator* allocator) {
    CZEMImageBuffer* image = NewImage(allocator, 2, 1, 1, KRO_CONTIGUOUS);
    char path[300];
    const DWORD n = GetTempPathA(sizeof(path) - 32, path);
    REQUIRE(n > 0 && n < sizeof(path) - 32);
    memcpy(path + n, "kro-msvc-host.bmp", sizeof("kro-msvc-host.bmp"));

    image->m_pData[0] = 0xAB;
    image->m_pData[1] = 0x05;
    REQUIRE(image->DumpToFile(path));
    unsigned char file[1200];
    DWORD read = 0;
    HANDLE f = CreateFileA(path, kGenericRead, 0, nullptr, kOpenExisting, 0, nullptr);
    REQUIRE(f != KRO_INVALID_HANDLE);
    CHECK(ReadFile(f, file, sizeof(file), &read, nullptr));
    CloseHandle(f);
    DeleteFileA(path);
    CHECK_EQ(read, 1082);
    CHECK(file[0] == 'B' && file[1] == 'M');
    CHECK_EQ(ReadU32(file + 2), 1082);
    CHECK_EQ(ReadU32(file + 10), 1078);
    CHECK(read == 1082 && file[1078] == 0xAB && file[1079] == 0x05);
    // The destructor's line shows that delete reached it.
    const int dtors = host::OutputCount("[  dtor  ]");
    delete image;
    CHECK_EQ(host::OutputCount("[  dtor  ]"), dtors + 1);
}

// Chunked storage through slot 0 and a named section through slot 1.
void DriveStorageKinds(IBufferAllocator* allocator) {
    CZEMImageBuffer* chunked = NewImage(allocator, 512, 300, 4, KRO_CHUNKED);
    CHECK_EQ(chunked->m_nStorageKind, KRO_CHUNKED);
    CHECK_EQ(chunked->GetBlockCount(), 3);  // 128 + 128 + 44 rows
    CHECK_EQ(chunked->GetBlockSize(), 262144);
    auto** rows = static_cast<uint8_t**>(chunked->GetStorage());
    REQUIRE(rows != nullptr);
    CHECK(rows == chunked->m_ppLines);
    CHECK(rows[1] == rows[0] + 2048);
    rows[299][2047] = 1;
    CHECK_EQ(chunked->Release(), 0);

    IImageBuffer* buffer = nullptr;
    CHECK_EQ(allocator->CreateFileMappingImageBuffer(&buffer, 64, 64, 4, KRO_CONTIGUOUS), KRO_OK);
    REQUIRE(buffer != nullptr);
    auto* mapped = static_cast<CZEMImageBuffer*>(buffer);
    CHECK(mapped->m_hFileMapping != nullptr);
    const wchar_t* name = mapped->GetMappingName();
    REQUIRE(name != nullptr);
    CHECK(host::StartsWith(name, L"CZEMImageBufferFMObject-pid"));
    CHECK(name == mapped->m_szMappingName);
    CHECK_EQ(mapped->GetBlockSize(), 64 * 64 * 4);
    CHECK_EQ(mapped->Release(), 0);
}

// Slots 0 to 6 of an encode buffer; one ends through delete.
void DriveEncode(IBufferAllocator* allocator) {
    IEncodeBuffer* encode = nullptr;
    void* data = nullptr;
    int32_t size = 0;
    CHECK_EQ(allocator->CreateEncodeBuffer(&encode, 100), KRO_OK);
    REQUIRE(encode != nullptr);
    CHECK_EQ(encode->GetSize(), 100);
    CHECK(encode->Lock(&data, &size));
    CHECK(data != nullptr);
    CHECK_EQ(size, 100);
    memset(data, 0x5A, 100);
    CHECK(encode->GetData() == data);
    CHECK(encode->Unlock());
    CHECK_EQ(encode->AddRef(), 2);
    CHECK_EQ(encode->Release(), 1);
    delete encode;

    encode = nullptr;
    CHECK_EQ(allocator->CreateEncodeBuffer(&encode, 0xC0000000u), KRO_OK);
    REQUIRE(encode != nullptr);
    CHECK_EQ(static_cast<uint32_t>(encode->GetSize()), 0xC0000000u);
    CHECK_EQ(encode->Release(), 0);
}

CZEMGifBuffer* NewGif(IBufferAllocator* allocator) {
    IImageBuffer* gif = nullptr;
    CHECK_EQ(allocator->CreateGifBuffer(&gif), KRO_OK);
    REQUIRE(gif != nullptr);
    return static_cast<CZEMGifBuffer*>(gif);
}

// Slots 0 to 18 of a frame buffer, the members the host sets, and a
// follower that takes its clock through m_pSyncBuffer.
void DriveGif(IBufferAllocator* allocator, HostSink* sink) {
    CZEMImageBuffer* frames[3];
    for (auto& frame : frames) frame = NewImage(allocator, 2, 2, 4, KRO_CONTIGUOUS);
    CZEMImageBuffer* effect = NewImage(allocator, 2, 2, 4, KRO_CONTIGUOUS);
    CZEMGifBuffer* gif = NewGif(allocator);
    CZEMGifBuffer* follower = NewGif(allocator);
    ForeignImage foreign;
    uint8_t host[4];
    void* storage = nullptr;
    int32_t w = 0, h = 0;

    IImageBuffer* handle = gif;
    CHECK_EQ(allocator->CopyImageData(&handle, host, 0, 4, true), KRO_E_POINTER);
    handle = &foreign;
    CHECK_EQ(allocator->CopyImageData(&handle, host, 0, 4, false), KRO_E_POINTER);

    CHECK_EQ(gif->m_nDelayTime, 33);
    CHECK(gif->SetDelayTime(100));
    CHECK_EQ(gif->m_nDelayTime, 100);
    CHECK(sink->lines > 0 && host::Contains(sink->last, L"nMillisecond : 100"));
    CHECK(!gif->SetDelayTime(0));
    CHECK_EQ(gif->m_nDelayTime, 100);
    CHECK_EQ(sink->reservedCalls, 0);

    CHECK(gif->InitBufferList(2, 4));
    CHECK_EQ(gif->GetBufferCount(), 2);
    CHECK(gif->UpdateBufferCount(3));
    CHECK_EQ(gif->GetBufferCount(), 3);
    CHECK_EQ(gif->m_nBufferMaxCount, 4);
    for (int i = 0; i < 3; ++i) CHECK(gif->SetBufferList(i, frames[i], false, false, true));
    CHECK(!gif->SetBufferList(0, follower, false, false, true));  // not an image buffer
    CHECK(!gif->SetEffectList(0, &foreign, true, true, true));
    CHECK_EQ(g_foreignCalls, 0);
    CHECK(gif->SetEffectList(1, effect, false, false, true));
    CHECK(gif->m_ppBufferList[2] == frames[2] && gif->m_ppEffectList[1] == effect);
    CHECK_EQ(frames[0]->m_lRefCount, 2);
    CHECK_EQ(gif->GetWidth(), 2);
    CHECK_EQ(gif->GetHeight(), 2);
    CHECK_EQ(gif->GetBytesPerPixel(), 4);
    CHECK(!gif->QueryFlag());

    IImageBuffer* got = gif->GetBuffer(-1, true);
    CHECK(got == frames[2]);
    CHECK_EQ(frames[2]->m_lRefCount, 3);
    if (got != nullptr) CHECK_EQ(got->Release(), 2);

    // Step 1 is due at 100 ms; its mark (number 2) sends it to the effect list.
    gif->SetEffectParams(0, 1, 2);
    CHECK_EQ(gif->m_nEffectWindow, 1);
    CHECK_EQ(gif->m_nJumpStep, 2);
    gif->SetEffectMark(2, true);
    gif->SetReleaseBuffer(true);
    CHECK(gif->m_bReleaseBuffer);
    gif->m_dwFixedTime = 100;
    gif->m_bAnimate = true;
    gif->m_bEnableEffect = true;
    REQUIRE(gif->Lock(&storage, &w, &h));
    CHECK(storage == effect->m_pData);
    CHECK_EQ(w, 2);
    CHECK_EQ(h, 2);
    CHECK_EQ(gif->m_nCurIndex, 1);
    CHECK_EQ(gif->m_nJumpOffset, 2);
    CHECK(gif->Unlock());

    // The follower holds a reference on its source and takes its base time,
    // base index and delay: at 200 ms it stands at step 2, not 200 / 33.
    CHECK_EQ(gif->AddRef(), 2);
    follower->m_pSyncBuffer = gif;
    follower->m_bAnimate = true;
    follower->m_dwFixedTime = 200;
    CHECK(follower->InitBufferList(3, 3));
    for (int i = 0; i < 3; ++i) CHECK(follower->SetBufferList(i, frames[i], false, false, true));
    follower->SetReleaseBuffer(true);
    REQUIRE(follower->Lock(&storage, &w, &h));
    CHECK_EQ(follower->m_nDelayTime, 100);
    CHECK_EQ(follower->m_nCurIndex, 1);  // (200 / 100 + the source's offset 2) mod 3
    CHECK(storage == frames[1]->m_pData);
    CHECK(follower->Unlock());

    CHECK_EQ(follower->Release(), 0);
    CHECK_EQ(gif->m_lRefCount, 1);
    CHECK_EQ(frames[0]->m_lRefCount, 2);
    CHECK_EQ(gif->Release(), 0);
    for (auto* frame : frames) CHECK_EQ(frame->Release(), 0);
    CHECK_EQ(effect->Release(), 0);
}

// The version resource as the system reads it, the figures the build gives.
void CheckVersionResource() {
    wchar_t path[520];
    const HANDLE module = GetModuleHandleW(L"KroBufferAllocator.dll");
    REQUIRE(module != nullptr);
    const DWORD n = GetModuleFileNameW(module, path, sizeof(path) / sizeof(path[0]));
    REQUIRE(n > 0 && n < sizeof(path) / sizeof(path[0]));
    DWORD ignored = 0;
    const DWORD bytes = GetFileVersionInfoSizeW(path, &ignored);
    REQUIRE(bytes > 0);
    void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
    REQUIRE(block != nullptr);
    REQUIRE(GetFileVersionInfoW(path, 0, bytes, block));
    void* value = nullptr;
    unsigned int length = 0;
    REQUIRE(VerQueryValueW(block, L"\\", &value, &length) && length >= 52);
    const auto* fixed = static_cast<const uint32_t*>(value);
    CHECK_EQ(fixed[0], 0xFEEF04BDu);
    CHECK_EQ(fixed[2], (KRO_VERSION_MAJOR << 16) | KRO_VERSION_MINOR);  // file version
    CHECK_EQ(fixed[3], KRO_VERSION_PATCH << 16);
    CHECK_EQ(fixed[4], (KRO_VERSION_MAJOR << 16) | KRO_VERSION_MINOR);  // product version
    CHECK_EQ(fixed[5], KRO_VERSION_PATCH << 16);
    REQUIRE(VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\ProductVersion", &value, &length));
    const wchar_t* text = static_cast<const wchar_t*>(value);
    const wchar_t* expected = KRO_VERSION_TEXT;
    CHECK_EQ(host::WideLength(text), host::WideLength(expected));
    CHECK(host::StartsWith(text, expected));
    HeapFree(GetProcessHeap(), 0, block);
}

// The marks as an MSVC host reads them through its std::vector<bool>.
void CheckEffectMarks(IBufferAllocator* allocator) {
    CZEMGifBuffer* gif = NewGif(allocator);
    const MsvcVectorBool& marks = gif->m_vecEffectMark;
    CHECK_EQ(marks.size, 0);
    gif->SetEffectMark(2, true);
    gif->SetEffectMark(40, true);
    gif->SetEffectMark(5, false);
    CHECK_EQ(marks.size, 41);
    REQUIRE(marks.words.first != nullptr);
    CHECK_EQ(marks.words.last - marks.words.first, 2);  // 41 marks in 32-bit words
    CHECK(marks.words.end >= marks.words.last);
    if (marks.words.last - marks.words.first == 2) {
        CHECK_EQ(marks.words.first[0], 1u << 2);
        CHECK_EQ(marks.words.first[1] & 0x1FFu, 1u << 8);  // mark 40, and no mark past it
    }
    CHECK_EQ(gif->Release(), 0);
}

}  // namespace

int HostMain() {
    const bool marksOnly = host::Contains(GetCommandLineA(), "--effect-marks");
    host::SetUp();
    HostSink sink;
    IBufferAllocator* allocator = CreateKroBufferAllocator();
    REQUIRE(allocator != nullptr);
    if (marksOnly) {
        CheckEffectMarks(allocator);
    } else {
        allocator->SetTraceSink(&sink);
        DriveImage(allocator);
        DriveDumps(allocator);
        DriveStorageKinds(allocator);
        DriveEncode(allocator);
        DriveGif(allocator, &sink);
        CheckVersionResource();
        allocator->SetTraceSink(nullptr);
    }
    DeleteKroBufferAllocator(allocator);
    DeleteKroBufferAllocator(nullptr);
    host::TearDown();
    if (host::g_failures != 0) {
        host::PrintNumber(host::g_failures);
        host::Print(" check(s) failed\n");
        return 1;
    }
    host::Print(marksOnly ? "MSVC-ABI host: the effect marks read as MSVC's std::vector<bool>\n"
                          : "MSVC-ABI host: every slot held\n");
    return 0;
}
