// A stand-in for Python's runtime, built for the tests only; it is no
// interpreter. It exports the stable-ABI functions that the decode-parameter
// export calls, under their real names, so that the library's lookup finds
// it as it would find python3.dll (Windows) or a libpython in the global
// scope (POSIX). Each call is recorded as a line of text; the "objects" are
// addresses of a token array with a reference count and the references
// they own, so that a test sees which call made what, what was handed over
// and what is still alive. A test can also make the nth fallible call fail
// the way the real function does.
//
// Built with KRO_STANDIN_DECOY, it exports only the test's control
// functions: a python3*.dll without the stable ABI.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

struct _object;
typedef struct _object PyObject;
typedef std::intptr_t StandInSsize;

namespace {

constexpr int kMaxObjects = 1 << 16;
char g_tokens[kMaxObjects];

struct Object {
    int refs = 0;
    std::vector<int> owned;  // one reference each
};

struct State {
    std::mutex lock;
    std::vector<Object> objects{1};  // id 0 is null
    std::string calls;
    int initialized = 1;
    int failAt = 0;    // the fallible call that fails, counted from 1
    int fallible = 0;  // fallible calls since the last arming
    bool failed = false;
};
State& S() {
    static State& s = *new State;
    return s;
}

int Id(PyObject* p) {
    if (p == nullptr) return 0;
    return static_cast<int>(reinterpret_cast<char*>(p) - g_tokens);
}
PyObject* Token(int id) { return id == 0 ? nullptr : reinterpret_cast<PyObject*>(g_tokens + id); }
std::string Name(int id) { return id == 0 ? "null" : "#" + std::to_string(id); }

// Callers hold S().lock.
int NewObject() {
    State& s = S();
    if (s.objects.size() >= static_cast<size_t>(kMaxObjects)) return 0;
    s.objects.emplace_back();
    s.objects.back().refs = 1;
    return static_cast<int>(s.objects.size() - 1);
}
void Release(int id) {
    State& s = S();
    if (id <= 0 || static_cast<size_t>(id) >= s.objects.size() || s.objects[id].refs <= 0) {
        s.calls += "!! release of a dead object " + Name(id) + "\n";
        return;
    }
    if (--s.objects[id].refs > 0) return;
    std::vector<int> owned;
    owned.swap(s.objects[id].owned);
    for (int child : owned) Release(child);
}
bool FailNow() {
    State& s = S();
    ++s.fallible;
    if (s.failAt == 0 || s.fallible != s.failAt) return false;
    s.failed = true;
    return true;
}
void Record(const std::string& line) { S().calls += line + "\n"; }

std::string Quote(const char* p) { return p == nullptr ? "(null)" : "\"" + std::string(p) + "\""; }
std::string QuoteWide(const wchar_t* p) {
    if (p == nullptr) return "(null)";
    std::string out = "u\"";
    for (; *p != 0; ++p) out += *p < 0x80 ? static_cast<char>(*p) : '?';
    return out + "\"";
}
std::string Number(double d) {
    char text[40];
    std::snprintf(text, sizeof(text), "%.9g", d);
    return text;
}

}  // namespace

// The test's controls.

// Forgets every object and call; Py_IsInitialized answers bInitialized.
STANDIN_EXPORT void StandInReset(int bInitialized) {
    std::lock_guard<std::mutex> guard(S().lock);
    State& s = S();
    s.objects.assign(1, Object{});
    s.calls.clear();
    s.initialized = bInitialized;
    s.failAt = 0;
    s.fallible = 0;
    s.failed = false;
}

// The nth fallible call from now fails (1 = the next one); 0 disarms.
STANDIN_EXPORT void StandInFailCall(int n) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().failAt = n;
    S().fallible = 0;
    S().failed = false;
}

STANDIN_EXPORT int StandInFailed() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().failed ? 1 : 0;
}

// Objects with a reference left, whoever holds it.
STANDIN_EXPORT int StandInLive() {
    std::lock_guard<std::mutex> guard(S().lock);
    int live = 0;
    for (const Object& o : S().objects) live += o.refs > 0 ? 1 : 0;
    return live;
}

// The references left to an object; 0 for one released or unknown.
STANDIN_EXPORT int StandInRefs(PyObject* pObject) {
    std::lock_guard<std::mutex> guard(S().lock);
    const int id = Id(pObject);
    const State& s = S();
    return id > 0 && static_cast<size_t>(id) < s.objects.size() ? s.objects[id].refs : 0;
}

// The calls recorded since the last reset, one line each; the full length
// is returned, at most nSize - 1 characters copied.
STANDIN_EXPORT size_t StandInCalls(char* pBuffer, size_t nSize) {
    std::lock_guard<std::mutex> guard(S().lock);
    const std::string& calls = S().calls;
    if (nSize != 0) {
        const size_t n = calls.size() < nSize - 1 ? calls.size() : nSize - 1;
        std::memcpy(pBuffer, calls.data(), n);
        pBuffer[n] = '\0';
    }
    return calls.size();
}

#if !defined(KRO_STANDIN_DECOY)

// The stable ABI's functions, with the reference semantics of the real ones.

STANDIN_EXPORT int Py_IsInitialized() {
    std::lock_guard<std::mutex> guard(S().lock);
    Record("Py_IsInitialized() -> " + std::to_string(S().initialized));
    return S().initialized;
}

STANDIN_EXPORT PyObject* PyTuple_New(StandInSsize nSize) {
    std::lock_guard<std::mutex> guard(S().lock);
    const int id = FailNow() ? 0 : NewObject();
    Record("PyTuple_New(" + std::to_string(nSize) + ") -> " + Name(id));
    return Token(id);
}

// Takes the item over, also when it fails.
STANDIN_EXPORT int PyTuple_SetItem(PyObject* pTuple, StandInSsize nIndex, PyObject* pItem) {
    std::lock_guard<std::mutex> guard(S().lock);
    const bool fail = FailNow();
    Record("PyTuple_SetItem(" + Name(Id(pTuple)) + ", " + std::to_string(nIndex) + ", " + Name(Id(pItem)) +
           ") -> " + (fail ? "-1" : "0"));
    if (fail) {
        Release(Id(pItem));
        return -1;
    }
    S().objects[Id(pTuple)].owned.push_back(Id(pItem));
    return 0;
}

STANDIN_EXPORT PyObject* PyDict_New() {
    std::lock_guard<std::mutex> guard(S().lock);
    const int id = FailNow() ? 0 : NewObject();
    Record("PyDict_New() -> " + Name(id));
    return Token(id);
}

// Takes references of its own to the key and the value.
STANDIN_EXPORT int PyDict_SetItem(PyObject* pDict, PyObject* pKey, PyObject* pValue) {
    std::lock_guard<std::mutex> guard(S().lock);
    const bool fail = FailNow();
    Record("PyDict_SetItem(" + Name(Id(pDict)) + ", " + Name(Id(pKey)) + ", " + Name(Id(pValue)) + ") -> " +
           (fail ? "-1" : "0"));
    if (fail) return -1;
    State& s = S();
    ++s.objects[Id(pKey)].refs;
    ++s.objects[Id(pValue)].refs;
    s.objects[Id(pDict)].owned.push_back(Id(pKey));
    s.objects[Id(pDict)].owned.push_back(Id(pValue));
    return 0;
}

STANDIN_EXPORT PyObject* PyErr_NoMemory() {
    std::lock_guard<std::mutex> guard(S().lock);
    Record("PyErr_NoMemory() -> null");
    return nullptr;
}

STANDIN_EXPORT void Py_DecRef(PyObject* pObject) {
    std::lock_guard<std::mutex> guard(S().lock);
    Record("Py_DecRef(" + Name(Id(pObject)) + ")");
    if (pObject != nullptr) Release(Id(pObject));
}

// Reads the arguments of the format items u, s, i, b, f and N; an N
// argument is handed over, and released when the call fails.
STANDIN_EXPORT PyObject* Py_BuildValue(const char* pszFormat, ...) {
    std::lock_guard<std::mutex> guard(S().lock);
    std::string line = "Py_BuildValue(" + Quote(pszFormat);
    std::vector<int> handed;
    va_list args;
    va_start(args, pszFormat);
    for (const char* f = pszFormat; f != nullptr && *f != 0; ++f) {
        switch (*f) {
            case 'u': line += ", " + QuoteWide(va_arg(args, const wchar_t*)); break;
            case 's': line += ", " + Quote(va_arg(args, const char*)); break;
            case 'i':
            case 'b': line += ", " + std::to_string(va_arg(args, int)); break;
            case 'f': line += ", " + Number(va_arg(args, double)); break;
            case 'N': {
                const int id = Id(va_arg(args, PyObject*));
                handed.push_back(id);
                line += ", " + Name(id);
                break;
            }
            case '{':
            case '}':
            case ':':
            case ',':
            case ' ': break;
            default: line += ", ?" + std::string(1, *f); break;
        }
    }
    va_end(args);
    const int id = FailNow() ? 0 : NewObject();
    Record(line + ") -> " + Name(id));
    for (int child : handed) {
        if (id == 0)
            Release(child);
        else
            S().objects[id].owned.push_back(child);
    }
    return Token(id);
}

#endif
