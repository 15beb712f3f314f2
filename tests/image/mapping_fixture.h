// A fixture for file-mapped buffers: slot 1 of the allocator, the chunk
// switch, the mapping counter and the names the library should give.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "blocks/mapping_count.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/atomics.h"
#include "platform/os.h"
#include "section_probe.h"

namespace kro_test {

inline const std::wstring kNamePrefix = L"CZEMImageBufferFMObject-";

inline int32_t MappingCount() { return kro::LoadRelaxed(&kro::g_lMappingCount); }

// "CZEMImageBufferFMObject-pid%d-tid%d-len%d-cnt%d", spelled out.
inline std::wstring ContiguousName(uint32_t pid, uint32_t tid, int32_t len, int32_t cnt) {
    return kNamePrefix + L"pid" + std::to_wstring(static_cast<int32_t>(pid)) + L"-tid" +
           std::to_wstring(static_cast<int32_t>(tid)) + L"-len" + std::to_wstring(len) + L"-cnt" +
           std::to_wstring(cnt);
}

// "CZEMImageBufferFMObject-%08x-%08x-uid%d", spelled out.
inline std::wstring ChunkBaseName(uint32_t pid, uint32_t tid, int32_t uid) {
    char ids[32];
    std::snprintf(ids, sizeof(ids), "%08x-%08x", pid, tid);
    const std::string text(ids);
    return kNamePrefix + std::wstring(text.begin(), text.end()) + L"-uid" + std::to_wstring(uid);
}

// The counter a name carries after its "-cnt" or "-uid"; -1 when it has none.
inline int32_t CounterInName(const std::wstring& name) {
    for (const wchar_t* key : {L"-cnt", L"-uid"}) {
        const size_t at = name.rfind(key);
        if (at != std::wstring::npos) return std::stoi(name.substr(at + 4));
    }
    return -1;
}

class MappingTest : public ImageTest {
protected:
    kro::ImageBuffer* CreateMapped(int32_t w, int32_t h, int32_t bpp, int32_t kind = Contiguous) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateFileMappingImageBuffer(&buffer, w, h, bpp, kind) != KRO_S_OK) return nullptr;
        return static_cast<kro::ImageBuffer*>(buffer);
    }
};

}  // namespace kro_test
