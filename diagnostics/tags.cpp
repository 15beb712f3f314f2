#include "tags.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "../platform/os.h"
#include "log_state.h"
#include "registry_root.h"

namespace kro {
namespace {

std::atomic_flag g_tagLock = ATOMIC_FLAG_INIT;

// Held only for a copy of 30 characters.
class TagGuard {
public:
    TagGuard() {
        while (g_tagLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~TagGuard() { g_tagLock.clear(std::memory_order_release); }
};

}  // namespace

void CopyTag(char (&out)[30]) {
    TagGuard guard;
    std::memcpy(out, g_LogState.m_szTagA, sizeof(out));
}

void CopyTag(wchar_t (&out)[30]) {
    TagGuard guard;
    std::memcpy(out, g_LogState.m_szTagW, sizeof(out));
}

// "[%s]" narrow and "[%S]" wide: the wide tag is the narrow name widened
// character by character.
void SetTags(const char* pszNarrowName) {
    const size_t n = std::strlen(pszNarrowName);
    char tagA[30] = {};
    wchar_t tagW[30] = {};
    tagA[0] = '[';
    tagW[0] = L'[';
    for (size_t i = 0; i < n; ++i) {
        tagA[i + 1] = pszNarrowName[i];
        tagW[i + 1] = static_cast<wchar_t>(static_cast<unsigned char>(pszNarrowName[i]));
    }
    tagA[n + 1] = ']';
    tagW[n + 1] = L']';
    TagGuard guard;
    std::memcpy(g_LogState.m_szTagA, tagA, sizeof(tagA));
    std::memcpy(g_LogState.m_szTagW, tagW, sizeof(tagW));
}

void RegisterLogTag(const char* pszNarrowName, const wchar_t* pszWideName) {
    wchar_t key[260] = {};
    size_t n = 0;
    auto append = [&](const wchar_t* s) {
        for (; s != nullptr && *s != 0 && n < 259; ++s) key[n++] = *s;
    };
    append(kRegistryRoot);
    append(L"\\");
    append(pszWideName);

    uint32_t value = 0;
    uint32_t size = sizeof(value);
    const os::RegistryRead read = os::ReadRegistryValue(key, L"DumpMsg", &value, &size);
    if (read == os::RegistryRead::NoKey) return;
    // A missing value leaves the preset 0; a value too long for the buffer
    // leaves its content unspecified, which counts as 0 too.
    if (read != os::RegistryRead::Ok) value = 0;
    g_LogState.m_bDumpMsg.store(value != 0, std::memory_order_relaxed);

    if (pszNarrowName == nullptr) return;
    if (std::strlen(pszNarrowName) + 3 > 30) return;  // "[name]" and its terminator
    SetTags(pszNarrowName);
}

}  // namespace kro
