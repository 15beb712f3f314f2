// Telling the library's own image buffers from anything else a host passes
// as an IImageBuffer (its own classes, a frame buffer), without type
// information: a host built without RTTI has none, its layout differs
// between compilers, and MSVC's dynamic_cast can throw. An object's first
// pointer is its vtable; the library's image buffers share one.
#pragma once

#include "image/image_buffer.h"

namespace kro {

// Every image buffer's construction records the vtable it runs with, by
// which ImageBuffer::FromInterface knows the library's own.
void NoteImageBufferVtable(const ImageBuffer* pBuffer);

}  // namespace kro
