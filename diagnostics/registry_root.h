// The registry key under HKEY_LOCAL_MACHINE that holds every setting: the
// allocator's switch directly under it, the log's switches in a subkey per
// object kind.
#pragma once

namespace kro {

constexpr const wchar_t* kRegistryRoot = L"SOFTWARE\\Quorvel\\Ondrevale";

}  // namespace kro
