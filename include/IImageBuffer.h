// The interface every image-buffer class implements, slots 0 to 8.
#pragma once

#include <cstdint>

class IImageBuffer {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // On true the buffer stays locked until one Unlock on the same thread.
    // A null out-parameter is skipped; the others are written.
    virtual bool Lock(void** ppStorage, int32_t* pnWidth, int32_t* pnHeight) = 0;
    virtual bool Unlock() = 0;
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetBytesPerPixel() = 0;
    virtual bool QueryFlag() = 0;
    virtual ~IImageBuffer() {}
};
