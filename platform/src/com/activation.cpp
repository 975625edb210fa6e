// Activation of in-process servers: registry lookup, one loaded module per server, and
// unloading of servers that agree to go.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "combaseapi.h"
#include "core/locks.h"
#include "core/static_object.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "winreg.h"

namespace {

// Closes a registry key at the end of the scope.
class ScopedKey {
  public:
    ScopedKey() = default;
    ~ScopedKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

HRESULT FromRegistryStatus(LSTATUS status) {
    switch (status) {
        case ERROR_FILE_NOT_FOUND:
            return REGDB_E_CLASSNOTREG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return E_OUTOFMEMORY;
        default:
            return REGDB_E_READREGDB;
    }
}

// %NAME% replaced by the environment's NAME; unknown names stay as written.
std::wstring ExpandEnvironment(const std::wstring& text) {
    std::wstring out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find(L'%', pos);
        const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out.append(text, pos);
            break;
        }
        const std::string name = hvx::WideToUtf8(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        out.append(text, pos, open - pos);
        if (value != nullptr) {
            out += hvx::Utf8ToWide(value);
            pos = close + 1;
        } else {
            out += L'%';
            pos = open + 1;
        }
    }
    return out;
}

// The default value of an open key as text.
HRESULT ReadDefaultString(HKEY key, std::wstring* text) {
    for (;;) {
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return FromRegistryStatus(status);
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return REGDB_E_READREGDB;
        }
        std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
        DWORD capacity = static_cast<DWORD>((buffer.size() - 1) * sizeof(WCHAR));
        status = RegQueryValueExW(key, nullptr, nullptr, &type,
                                  reinterpret_cast<BYTE*>(buffer.data()), &capacity);
        if (status == ERROR_MORE_DATA) {
            continue;  // rewritten meanwhile: ask again
        }
        if (status != ERROR_SUCCESS) {
            return FromRegistryStatus(status);
        }
        *text = buffer.data();  // up to the first terminator
        if (type == REG_EXPAND_SZ) {
            *text = ExpandEnvironment(*text);
        }
        return S_OK;
    }
}

// The module path registered for the class's in-process server, looked up through
// HKEY_CLASSES_ROOT as the platform does: the user's registration before the machine's.
HRESULT FindServerPath(REFCLSID clsid, std::wstring* path) {
    WCHAR clsid_text[CHARS_IN_GUID];
    StringFromGUID2(clsid, clsid_text, CHARS_IN_GUID);
    const std::wstring subkey = std::wstring(L"CLSID\\") + clsid_text + L"\\InProcServer32";
    ScopedKey key;
    const LSTATUS status =
        RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, key.out());
    if (status != ERROR_SUCCESS) {
        return FromRegistryStatus(status);
    }
    const HRESULT hr = ReadDefaultString(key.get(), path);
    if (SUCCEEDED(hr) && path->empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    return hr;
}

struct Server {
    HMODULE module = nullptr;
    LPFNGETCLASSOBJECT get_class_object = nullptr;
    LPFNCANUNLOADNOW can_unload_now = nullptr;  // null: the module never asks to go
    int busy = 0;                // activations (and unload checks) running without the table's lock
    uint64_t asked_in_pass = 0;  // the last unload pass that asked it
};

// The servers loaded by activation. The table owns one loader count of each module. Module
// code is never called under the table's lock, so a module may activate other classes
// from anywhere, and the loader's lock is never taken inside the table's.
class ServerTable {
  public:
    // Registers a module the caller loaded (its count passes to the table, or is given
    // back when the table already holds the module) and marks an activation running.
    void Enter(const Server& loaded) EXCLUDES(mutex_) {
        HMODULE extra = nullptr;
        {
            hvx::internal::LockGuard lock(mutex_);
            if (Server* known = Find(loaded.module)) {
                ++known->busy;
                extra = loaded.module;
            } else {
                servers_.push_back(loaded);
                servers_.back().busy = 1;
            }
        }
        if (extra != nullptr) {
            FreeLibrary(extra);  // only a count: the table's own keeps the module loaded
        }
    }

    void Leave(HMODULE module) EXCLUDES(mutex_) {
        hvx::internal::LockGuard lock(mutex_);
        if (Server* known = Find(module)) {
            --known->busy;
        }
    }

    // Asks each idle module in turn, one at a time, without allocating: running out of
    // memory must not keep a module that agrees to go.
    void FreeUnused() EXCLUDES(mutex_) {
        hvx::internal::LockGuard serial(free_mutex_);
        const uint64_t pass = ++pass_;
        for (;;) {
            Server candidate;
            {
                hvx::internal::LockGuard lock(mutex_);
                const auto it =
                    std::find_if(servers_.begin(), servers_.end(), [&](const Server& s) {
                        return s.asked_in_pass != pass && s.busy == 0 &&
                               s.can_unload_now != nullptr;
                    });
                if (it == servers_.end()) {
                    return;
                }
                it->asked_in_pass = pass;
                ++it->busy;
                candidate = *it;
            }
            const bool agrees = AgreesToUnload(candidate);
            bool release = false;
            {
                hvx::internal::LockGuard lock(mutex_);
                Server* server = Find(candidate.module);
                --server->busy;
                // An activation that started meanwhile keeps it: its objects may not exist yet.
                if (agrees && server->busy == 0) {
                    std::erase_if(servers_,
                                  [&](const Server& s) { return s.module == candidate.module; });
                    release = true;
                }
            }
            if (release) {
                FreeLibrary(candidate.module);
            }
        }
    }

  private:
    static bool AgreesToUnload(const Server& server) {
        try {
            return server.can_unload_now() == S_OK;
        } catch (...) {
            return false;
        }
    }

    Server* Find(HMODULE module) REQUIRES(mutex_) {
        const auto it = std::find_if(servers_.begin(), servers_.end(),
                                     [module](const Server& s) { return s.module == module; });
        return it == servers_.end() ? nullptr : &*it;
    }

    hvx::internal::Mutex mutex_;
    hvx::internal::Mutex free_mutex_ ACQUIRED_BEFORE(mutex_);  // one unload pass at a time
    uint64_t pass_ GUARDED_BY(free_mutex_) = 0;
    std::vector<Server> servers_ GUARDED_BY(mutex_);
};

ServerTable& Servers() noexcept {
    return hvx::internal::StaticObject<ServerTable>();  // never destroyed: used during exit
}

HRESULT FromLoaderError(DWORD error) {
    return error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY
                                            : HRESULT_FROM_WIN32(static_cast<long>(error));
}

// An export as the function type it has (through void(*)(), the type that converts to any
// function pointer without a warning).
template <class Function>
Function ExportOf(HMODULE module, LPCSTR name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Loads the class's server and registers it with the table, marked busy.
HRESULT EnterServer(REFCLSID clsid, Server* server) {
    std::wstring path;
    if (HRESULT hr = FindServerPath(clsid, &path); FAILED(hr)) {
        return hr;
    }
    server->module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (server->module == nullptr) {
        return FromLoaderError(GetLastError());
    }
    server->get_class_object = ExportOf<LPFNGETCLASSOBJECT>(server->module, "DllGetClassObject");
    server->can_unload_now = ExportOf<LPFNCANUNLOADNOW>(server->module, "DllCanUnloadNow");
    if (server->get_class_object == nullptr) {
        FreeLibrary(server->module);
        return CO_E_ERRORINDLL;
    }
    try {
        Servers().Enter(*server);
    } catch (const std::bad_alloc&) {
        FreeLibrary(server->module);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, DWORD context, REFIID riid, LPVOID* ppv) {
    if ((context & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;  // only in-process servers exist here
    }
    Server server;
    if (HRESULT hr = EnterServer(clsid, &server); FAILED(hr)) {
        return hr;
    }
    HRESULT hr = E_UNEXPECTED;
    try {
        hr = server.get_class_object(clsid, riid, ppv);
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    Servers().Leave(server.module);
    return hr;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    HRESULT hr = E_OUTOFMEMORY;
    try {
        hr = GetClassObject(rclsid, dwClsContext, riid, ppv);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    try {
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    factory->Release();
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

void CoFreeUnusedLibraries() {
    Servers().FreeUnused();
}

void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved) {
    Servers().FreeUnused();
}
