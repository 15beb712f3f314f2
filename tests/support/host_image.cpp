// Built with RTTI off (tests/CMakeLists.txt): the vtable carries no type
// information.
#include "host_image.h"

namespace kro_test {

int32_t HostImage::AddRef() { return ++calls; }
int32_t HostImage::Release() { return ++calls; }
bool HostImage::Lock(void**, int32_t*, int32_t*) { return ++calls > 0; }
bool HostImage::Unlock() { return ++calls > 0; }
int32_t HostImage::GetWidth() { return ++calls; }
int32_t HostImage::GetHeight() { return ++calls; }
int32_t HostImage::GetBytesPerPixel() { return ++calls; }
bool HostImage::QueryFlag() { return ++calls > 0; }
#if !defined(_MSC_VER)
void* HostImage::DeletingDestructor(unsigned int) {
    ++calls;
    return this;
}
#endif

}  // namespace kro_test
