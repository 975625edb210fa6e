// The drive root and the mapping of drive paths into it.
#include "system/drive.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "core/locks.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "system/case.h"

namespace hvx {
namespace internal {
namespace {

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// stat follows symbolic links, so a link to a folder counts as a folder. A failed stat, for a
// missing entry or a dangling link, counts as not a folder.
bool IsFolder(const std::string& host) {
    struct stat info {};
    return stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string HomeFolder() {
    // A relative or empty HOME is passed over, since the result would then depend on the current
    // directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with `found` left null when the user has no entry, so both are checked.
    // An entry too large for the buffer makes the call fail, and the fallback below is used.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/tmp";
}

// With XDG_STATE_HOME unset, empty or relative and HOME=/home/u, the result is
// /home/u/.local/state/hvx/drives. The folder is only named here, not created.
std::string DefaultDriveRoot() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base =
        (state != nullptr && *state == '/') ? std::string(state) : HomeFolder() + "/.local/state";
    return base + "/hvx/drives";
}

Mutex g_root_mutex;
// Never destroyed: file calls may come during exit.
std::string* g_root_override GUARDED_BY(g_root_mutex) PT_GUARDED_BY(g_root_mutex) = nullptr;

}  // namespace

// Splits at either separator and folds dots as it goes: "c:\a\.\b\..\d\" gives drive C, components
// "a" and "d", and a trailing separator. On failure `path` is left as it was.
DWORD ParseDrivePath(std::wstring_view text, DrivePath* path) {
    // The length test comes first because the tests after it read text[0] to text[2]. "C:" and
    // "C:name" are both rejected.
    const bool is_drive_path =
        text.size() >= 3 && text[1] == L':' && IsSeparator(text[2]) &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
    if (!is_drive_path) {
        return ERROR_PATH_NOT_FOUND;
    }
    path->drive = UpperCase(text[0]);
    path->components.clear();
    size_t start = 3;
    // `<=` lets a text that ends in a separator yield one last empty component, which is dropped
    // below. substr accepts a start equal to the size, and the next start is past it, which ends
    // the loop.
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end])) {
            ++end;
        }
        const std::wstring_view component = text.substr(start, end - start);
        if (component == L"..") {
            if (!path->components.empty()) {
                path->components.pop_back();  // never above the drive's root
            }
        } else if (!component.empty() && component != L".") {
            path->components.emplace_back(component);
        }
        start = end + 1;
    }
    path->trailing_separator = IsSeparator(text.back());
    return ERROR_SUCCESS;
}

bool HasInvalidNameCharacter(std::wstring_view component) {
    for (wchar_t c : component) {
        // Separators need no test, as the parser has already split at them.
        if (c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|') {
            return true;
        }
    }
    return false;
}

bool HasWildcard(std::wstring_view component) {
    return component.find_first_of(L"*?") != std::wstring_view::npos;
}

// Tries the exact name with one stat and scans the folder only when that fails. With
// `folders_only`, an exact match that is a file does not end the search: a folder whose name
// differs only in case can still be found.
std::string FindEntryIgnoringCase(const std::string& host, std::wstring_view name,
                                  bool folders_only) {
    const std::string exact = WideToUtf8(name);
    const std::string exact_path = host + "/" + exact;
    struct stat info {};
    if (stat(exact_path.c_str(), &info) == 0 && (!folders_only || S_ISDIR(info.st_mode))) {
        return exact;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(host.c_str()), closedir);
    if (!dir) {
        return {};
    }
    std::string best;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string candidate = entry->d_name;
        // readdir gives no fixed order, so the smallest name in byte order is kept. For "FOO" with
        // both "foo" and "Foo" present, the result is "Foo" whichever is read first.
        if (candidate == "." || candidate == ".." || (!best.empty() && candidate >= best) ||
            !EqualsIgnoreCase(Utf8ToWide(candidate), name)) {
            continue;
        }
        if (!folders_only || IsFolder(host + "/" + candidate)) {
            best = candidate;
        }
    }
    return best;
}

// Every level must exist as a folder, and `host` is written only on success. `count` must not
// exceed the number of components.
DWORD ResolveFolder(const DrivePath& path, size_t count, std::string* host) {
    std::string folder = DriveRoot();
    const std::string drive = FindEntryIgnoringCase(folder, std::wstring(1, path.drive), true);
    if (drive.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    folder += "/" + drive;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = FindEntryIgnoringCase(folder, path.components[i], true);
        if (name.empty()) {
            return ERROR_PATH_NOT_FOUND;
        }
        folder += "/" + name;
    }
    *host = std::move(folder);
    return ERROR_SUCCESS;
}

}  // namespace internal

// An empty `folder` switches the override off again, so that DriveRoot falls back to the
// environment.
void SetDriveRoot(std::string_view folder) {
    internal::LockGuard lock(internal::g_root_mutex);
    if (internal::g_root_override == nullptr) {
        internal::g_root_override = new std::string;
    }
    internal::g_root_override->assign(folder);
}

// Looks in order at the override, HVX_DRIVE_ROOT and the default. Nothing is cached, so a change
// applies to the next path that is mapped.
std::string DriveRoot() {
    {
        internal::LockGuard lock(internal::g_root_mutex);
        if (internal::g_root_override != nullptr && !internal::g_root_override->empty()) {
            return *internal::g_root_override;
        }
    }
    if (const char* env = std::getenv("HVX_DRIVE_ROOT"); env != nullptr && *env != '\0') {
        return env;
    }
    return internal::DefaultDriveRoot();
}

// Unlike ResolveFolder, this accepts parts that do not exist, so a path about to be created can be
// mapped. If only C/Dir exists, "c:\dir\New\x.txt" becomes C/Dir/New/x.txt under the drive root.
std::optional<std::string> MapDrivePath(std::wstring_view path) {
    try {
        internal::DrivePath parsed;
        if (internal::ParseDrivePath(path, &parsed) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        for (size_t i = 0; i < parsed.components.size(); ++i) {
            // Only the last component may hold a wildcard; one in an earlier component makes the
            // whole path unmappable.
            const bool last = i + 1 == parsed.components.size();
            if (internal::HasInvalidNameCharacter(parsed.components[i]) ||
                (!last && internal::HasWildcard(parsed.components[i]))) {
                return std::nullopt;
            }
        }
        std::string host = DriveRoot();
        const std::string drive =
            internal::FindEntryIgnoringCase(host, std::wstring(1, parsed.drive), true);
        host += "/" + (drive.empty() ? WideToUtf8(std::wstring(1, parsed.drive)) : drive);
        bool exists = !drive.empty();
        for (const std::wstring& component : parsed.components) {
            std::string name;
            if (exists) {
                name = internal::FindEntryIgnoringCase(host, component, false);
                // Once a component is missing, nothing below it can exist, so `exists` stays false
                // and the remaining names are appended as the caller spelled them.
                exists = !name.empty();
            }
            host += "/" + (exists ? name : WideToUtf8(component));
        }
        return host;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace hvx
