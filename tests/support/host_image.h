// Something the host made itself that looks like an image buffer. Its
// operations are compiled without type information, as in a host built
// without RTTI: nothing of the library may depend on it to refuse the object.
#pragma once

#include "IImageBuffer.h"

namespace kro_test {

class HostImage final : public IImageBuffer {
public:
    int32_t AddRef() override;
    int32_t Release() override;
    bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) override;
    bool Unlock() override;
    int32_t GetWidth() override;
    int32_t GetHeight() override;
    int32_t GetBytesPerPixel() override;
    bool QueryFlag() override;
#if !defined(_MSC_VER)
    void* DeletingDestructor(unsigned int nFlags) override;
#endif

    // Every call of any slot counts.
    int calls = 0;
};

}  // namespace kro_test
