#include "diagnostics/tags.h"

#include <cstring>

#include "diagnostics/log_state.h"
#include "diagnostics/registry_root.h"
#include "platform/atomics.h"
#include "platform/fork.h"
#include "platform/mutex.h"
#include "platform/os.h"

namespace kro {
namespace {

// Held only for a copy of 30 characters.
os::Mutex g_tagLock;

void TakeTagLock() { g_tagLock.Lock(); }
void GiveTagLock() { g_tagLock.Unlock(); }

// A forked child must not find the lock held by a thread it does not have.
os::Mutex& TagLock() {
    os::JoinFork(os::ForkRank::Tags, {TakeTagLock, GiveTagLock, GiveTagLock});
    return g_tagLock;
}

}  // namespace

void CopyTag(char (&out)[30]) {
    os::MutexGuard guard(TagLock());
    std::memcpy(out, g_LogState.m_szTagA, sizeof(out));
}

void CopyTag(wchar_t (&out)[30]) {
    os::MutexGuard guard(TagLock());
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
    os::MutexGuard guard(TagLock());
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
    StoreRelaxed(&g_LogState.m_bDumpMsg, value != 0);

    if (pszNarrowName == nullptr) return;
    if (std::strlen(pszNarrowName) + 3 > 30) return;  // "[name]" and its terminator
    SetTags(pszNarrowName);
}

}  // namespace kro
