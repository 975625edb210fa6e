// The module loader: shared objects loaded with the platform's counting and entry-point
// rules (see hvx/system.h).
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/locks.h"
#include "core/static_object.h"
#include "hvx/fault.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "system/case.h"
#include "system/module_resource.h"

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// What DllMain receives as "reserved" when the process, not FreeLibrary, ends the module.
LPVOID const kProcessTerminating = reinterpret_cast<LPVOID>(1);

struct LoadedModule {
    void* dl = nullptr;  // the dlopen handle, which is also the HMODULE
    std::string path;    // canonical host path
    std::wstring wide_path;
    ULONG count = 1;
    DllMainFn entry = nullptr;
    bool detached_at_exit = false;
    std::optional<std::span<const BYTE>> resources;  // read at the first resource lookup

    HMODULE handle() const { return static_cast<HMODULE>(dl); }
};

BOOL CallEntry(const LoadedModule& module, DWORD reason, LPVOID reserved) {
    if (module.entry == nullptr) {
        return TRUE;
    }
    try {
        return module.entry(module.handle(), reason, reserved);
    } catch (...) {
        return FALSE;  // an exception out of the entry point fails the load, as a crash would
    }
}

std::string CanonicalPath(void* dl) {
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        return {};
    }
    char resolved[PATH_MAX];
    return realpath(map->l_name, resolved) != nullptr ? std::string(resolved)
                                                      : std::string(map->l_name);
}

// The platform's error for a failed dlopen of name.
DWORD LoadError(const std::string& name, const char* message) {
    const bool has_directory = name.find('/') != std::string::npos;
    if (has_directory && access(name.c_str(), F_OK) != 0) {
        return ERROR_MOD_NOT_FOUND;
    }
    const std::string_view text = message != nullptr ? message : "";
    if (!has_directory || text.find("No such file") != std::string_view::npos) {
        return ERROR_MOD_NOT_FOUND;  // the file itself, or a module it depends on
    }
    if (text.find("Permission denied") != std::string_view::npos) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_BAD_EXE_FORMAT;
}

void DetachAllAtExit();

class Loader {
  public:
    HMODULE Load(const std::string& name) {
        hvx::internal::LockGuard lock(mutex_);
        dlerror();
        void* dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            SetLastError(LoadError(name, dlerror()));
            return nullptr;
        }
        if (LoadedModule* known = Find(dl)) {
            ++known->count;
            dlclose(dl);  // the record holds the one dlopen reference it needs
            return known->handle();
        }
        return Attach(dl);
    }

    BOOL Free(HMODULE handle) {
        hvx::internal::LockGuard lock(mutex_);
        LoadedModule* module = Find(handle);
        if (module == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--module->count > 0) {
            return TRUE;
        }
        if (module->detached_at_exit) {
            Erase(handle);  // the process is ending: no second detach, nothing unloaded
            return TRUE;
        }
        CallEntry(*module, DLL_PROCESS_DETACH, nullptr);
        Erase(handle);
        dlclose(handle);
        return TRUE;
    }

    FARPROC Export(HMODULE handle, LPCSTR name) {
        if (reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF) {
            SetLastError(ERROR_PROC_NOT_FOUND);  // ordinals do not exist here
            return nullptr;
        }
        hvx::internal::LockGuard lock(mutex_);
        void* dl = handle == nullptr ? Executable() : static_cast<void*>(handle);
        if (dl != Executable() && Find(handle) == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        void* symbol = dlsym(dl, name);
        if (symbol == nullptr || (dl != Executable() && !DefinedIn(symbol, dl))) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(symbol);
    }

    HMODULE HandleOf(const std::wstring& name) {
        hvx::internal::LockGuard lock(mutex_);
        const bool by_path = name.find(L'/') != std::wstring::npos;
        std::wstring wanted = name;
        if (by_path) {
            char resolved[PATH_MAX];
            if (realpath(hvx::WideToUtf8(name).c_str(), resolved) != nullptr) {
                wanted = hvx::Utf8ToWide(resolved);
            }
        }
        for (const auto& module : modules_) {
            const std::wstring_view candidate =
                by_path ? std::wstring_view(module->wide_path) : FileName(module->wide_path);
            if (by_path ? candidate == wanted
                        : hvx::internal::EqualsIgnoreCase(candidate, wanted)) {
                return module->handle();
            }
        }
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }

    // The module's path, or nothing for an unknown handle.
    bool PathOf(HMODULE handle, std::wstring* path) {
        hvx::internal::LockGuard lock(mutex_);
        if (handle == nullptr || handle == Executable()) {
            *path = ExecutablePath();
            return true;
        }
        const LoadedModule* module = Find(handle);
        if (module == nullptr) {
            return false;
        }
        *path = module->wide_path;
        return true;
    }

    bool IsLoaded(HMODULE handle) {
        hvx::internal::LockGuard lock(mutex_);
        return Find(handle) != nullptr;
    }

    HMODULE ExecutableHandle() { return static_cast<HMODULE>(Executable()); }

    bool ResourceSection(HMODULE handle, std::span<const BYTE>* section) {
        hvx::internal::LockGuard lock(mutex_);
        std::optional<std::span<const BYTE>>* known = &executable_resources_;
        void* dl = Executable();
        if (handle != nullptr && handle != Executable()) {
            LoadedModule* module = Find(handle);
            if (module == nullptr) {
                return false;
            }
            known = &module->resources;
            dl = module->dl;
        }
        if (!known->has_value()) {
            *known = hvx::internal::ReadResourceSection(dl);
        }
        *section = **known;
        return true;
    }

    void DetachAll() {
        hvx::internal::LockGuard lock(mutex_);
        // Newest first, as dependants go before what they depend on. The list is searched
        // again after each call, since an entry point may free modules while it runs.
        for (;;) {
            const auto it = std::find_if(modules_.rbegin(), modules_.rend(),
                                         [](const auto& m) { return !m->detached_at_exit; });
            if (it == modules_.rend()) {
                return;
            }
            LoadedModule& module = **it;
            module.detached_at_exit = true;
            CallEntry(module, DLL_PROCESS_DETACH, kProcessTerminating);
        }
    }

  private:
    HMODULE Attach(void* dl) REQUIRES(mutex_) {
        if (hvx::ShouldInjectFault(hvx::FaultKind::kObjectCreation)) {
            dlclose(dl);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        try {
            auto module = std::make_unique<LoadedModule>();
            module->dl = dl;
            module->path = CanonicalPath(dl);
            module->wide_path = hvx::Utf8ToWide(module->path);
            module->entry = reinterpret_cast<DllMainFn>(dlsym(dl, "DllMain"));
            if (module->entry != nullptr &&
                !DefinedIn(reinterpret_cast<void*>(module->entry), dl)) {
                module->entry = nullptr;  // a dependency's entry point is not this module's
            }
            modules_.push_back(std::move(module));
        } catch (const std::bad_alloc&) {
            dlclose(dl);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        const HMODULE handle = static_cast<HMODULE>(dl);
        LoadedModule* module = modules_.back().get();
        if (!CallEntry(*module, DLL_PROCESS_ATTACH, nullptr)) {
            if ((module = Find(handle)) != nullptr) {
                CallEntry(*module, DLL_PROCESS_DETACH, nullptr);
                Erase(handle);
                dlclose(dl);
            }
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
        if ((module = Find(handle)) != nullptr) {
            HookExit(module->path);
        }
        return handle;
    }

    // One exit handler per file, registered after its first attach so that it runs before
    // the static objects that existed by then (and those its DllMain created) are gone.
    void HookExit(const std::string& path) REQUIRES(mutex_) {
        try {
            if (exit_hooked_.insert(path).second) {
                std::atexit(DetachAllAtExit);
            }
        } catch (const std::bad_alloc&) {
            // Without the hook the module only misses its detach at process exit.
        }
    }

    LoadedModule* Find(void* dl) REQUIRES(mutex_) {
        for (const auto& module : modules_) {
            if (module->dl == dl) {
                return module.get();
            }
        }
        return nullptr;
    }

    void Erase(void* dl) REQUIRES(mutex_) {
        std::erase_if(modules_, [dl](const auto& module) { return module->dl == dl; });
    }

    // Whether symbol lies in the object that dl names, not in one of its dependencies.
    static bool DefinedIn(void* symbol, void* dl) {
        Dl_info info{};
        link_map* symbol_map = nullptr;
        link_map* module_map = nullptr;
        if (dladdr1(symbol, &info, reinterpret_cast<void**>(&symbol_map), RTLD_DL_LINKMAP) == 0 ||
            dlinfo(dl, RTLD_DI_LINKMAP, &module_map) != 0) {
            return false;
        }
        return symbol_map == module_map;
    }

    static std::wstring_view FileName(std::wstring_view path) {
        const size_t slash = path.rfind(L'/');
        return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    }

    void* Executable() const { return executable_; }

    static std::wstring ExecutablePath() {
        char buffer[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        return length > 0 ? hvx::Utf8ToWide(std::string_view(buffer, static_cast<size_t>(length)))
                          : std::wstring();
    }

    // The loader lock, held across DllMain as the platform does; it also guards the records
    // in modules_.
    hvx::internal::RecursiveMutex mutex_;
    std::vector<std::unique_ptr<LoadedModule>> modules_ GUARDED_BY(mutex_);  // in load order
    std::set<std::string> exit_hooked_ GUARDED_BY(mutex_);
    std::optional<std::span<const BYTE>> executable_resources_ GUARDED_BY(mutex_);
    void* const executable_ = dlopen(nullptr, RTLD_NOW);  // the global scope
};

// Never destroyed: modules may be loaded, freed and detached while statics are torn down.
Loader& TheLoader() noexcept {
    return hvx::internal::StaticObject<Loader>();
}

void DetachAllAtExit() {
    TheLoader().DetachAll();
}

}  // namespace

bool hvx::internal::ModuleResourceSection(HMODULE module, std::span<const BYTE>* section) {
    return TheLoader().ResourceSection(module, section);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (lpLibFileName == nullptr || *lpLibFileName == L'\0' || hFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        return TheLoader().Load(hvx::WideToUtf8(lpLibFileName));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL FreeLibrary(HMODULE hLibModule) {
    return TheLoader().Free(hLibModule);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    return TheLoader().Export(hModule, lpProcName);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        return TheLoader().ExecutableHandle();
    }
    try {
        return TheLoader().HandleOf(lpModuleName);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::wstring path;
    try {
        if (!TheLoader().PathOf(hModule, &path)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= nSize) {
        // Cut to what fits with the terminator; the caller learns of it from the result.
        std::copy_n(path.data(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy_n(path.data(), path.size(), lpFilename);
    lpFilename[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    if (!TheLoader().IsLoaded(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
