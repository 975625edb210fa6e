// FindFirstFileW / FindNextFileW / FindClose over the drive root folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/locks.h"
#include "core/static_object.h"
#include "hvx/fault.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "system/case.h"
#include "system/drive.h"

namespace {

using hvx::internal::DrivePath;

// A search pattern with the platform's wildcard translation applied: '?' matches one
// character but never a dot (nothing at a dot or the end); "*" before a '.' stops before
// the name's last dot; a '.' before a wildcard or at the end matches a dot or the end.
class Pattern {
  public:
    // Each token depends on the character after it. "*.txt" becomes kStarBeforeDot and four
    // literals. "*.*" becomes kStarBeforeDot, kDotOrEnd and kStar, so it also matches "abc", which
    // has no dot. Literals are stored in upper case, and Step raises the name's characters to
    // match.
    explicit Pattern(std::wstring_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const wchar_t next = i + 1 < text.size() ? text[i + 1] : L'\0';
            switch (text[i]) {
                case L'*':
                    tokens_.push_back({next == L'.' ? Kind::kStarBeforeDot : Kind::kStar, 0});
                    break;
                case L'?':
                    tokens_.push_back({Kind::kOne, 0});
                    break;
                case L'.':
                    tokens_.push_back({next == L'*' || next == L'?' || next == L'\0'
                                           ? Kind::kDotOrEnd
                                           : Kind::kLiteral,
                                       L'.'});
                    break;
                default:
                    tokens_.push_back({Kind::kLiteral, hvx::internal::UpperCase(text[i])});
            }
        }
    }

    // Fills a table of (tokens + 1) by (name length + 1) cells, 6 by 6 for "*.txt" against
    // "a.txt". The work is bounded by that product, however many stars the pattern has.
    bool Matches(std::wstring_view name) const {
        const size_t n_size = name.size();
        const size_t last_dot = name.rfind(L'.');
        // can[p][n]: tokens from p match name from n (filled from the ends backwards).
        std::vector<char> can((tokens_.size() + 1) * (n_size + 1), 0);
        auto at = [&](size_t p, size_t n) -> char& { return can[p * (n_size + 1) + n]; };
        // The one match known at the start: no tokens left and no name left.
        at(tokens_.size(), n_size) = 1;
        // Both loops run downwards because a cell reads row p + 1 and the cell at n + 1 in its own
        // row, which must already be filled. At the end of the name there is no n + 1, so 0 is
        // passed instead.
        for (size_t p = tokens_.size(); p-- > 0;) {
            for (size_t n = n_size + 1; n-- > 0;) {
                at(p, n) = Step(tokens_[p], name, n, last_dot, at(p + 1, n),
                                n < n_size ? at(p + 1, n + 1) : 0, n < n_size ? at(p, n + 1) : 0);
            }
        }
        return at(0, 0) != 0;
    }

  private:
    enum class Kind { kLiteral, kStar, kStarBeforeDot, kOne, kDotOrEnd };
    struct Token {
        Kind kind;
        wchar_t upper;
    };

    // Whether the token at name[n] leads to a match, given whether the rest of the pattern
    // matches from n (skip), from n + 1 (advance), and this token again from n + 1 (stay).
    static bool Step(const Token& token, std::wstring_view name, size_t n, size_t last_dot,
                     bool skip, bool advance, bool stay) {
        const bool at_end = n == name.size();
        const bool at_dot = !at_end && name[n] == L'.';
        switch (token.kind) {
            case Kind::kLiteral:
                return !at_end && hvx::internal::UpperCase(name[n]) == token.upper && advance;
            case Kind::kStar:
                // The star either ends here (skip) or takes one more character and remains active
                // (stay).
                return skip || (!at_end && stay);
            case Kind::kStarBeforeDot:
                // The star may cross earlier dots but not the last one: in "a.tar.gz", "*.gz" lets
                // it take "a.tar". Without a dot, `last_dot` is npos, which no index equals, so it
                // can run to the end.
                return skip || (!at_end && n != last_dot && stay);
            case Kind::kOne:
                return (!at_end && !at_dot && advance) || ((at_end || at_dot) && skip);
            case Kind::kDotOrEnd:
                // The end counts as a dot, so "*." matches "abc" but not "a.b", where "b" would be
                // left over.
                return (at_dot && advance) || (at_end && skip);
        }
        return false;
    }

    std::vector<Token> tokens_;
};

// Converts to 100-nanosecond ticks since 1601. One second and 500 ns after the 1970 epoch gives
// 116444736010000005 ticks.
FILETIME ToFileTime(const struct statx_timestamp& t) {
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    const int64_t seconds = t.tv_sec + kSecondsFrom1601To1970;
    // Times before 1601 become 0, as the unsigned multiplication would otherwise wrap to a huge
    // value.
    const uint64_t ticks =
        seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 10000000u + t.tv_nsec / 100;
    // The 64-bit count is split into its low half, then its high half.
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The entry's description, or false when it vanished.
bool Describe(const std::string& host, std::wstring_view name, WIN32_FIND_DATAW* data) {
    struct statx info {};
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
    DWORD extra = 0;
    // Flags of 0 follow links, so a working link is described as its target and a link to a folder
    // lists as a directory.
    if (statx(AT_FDCWD, host.c_str(), 0, kMask, &info) != 0) {
        // A dangling link: described by the link itself.
        if (statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &info) != 0) {
            // Both calls failed, so there is nothing to describe; ListMatches then leaves the
            // entry out.
            return false;
        }
        extra = FILE_ATTRIBUTE_REPARSE_POINT;
    }
    *data = {};
    const bool folder = S_ISDIR(info.stx_mode);
    // Read-only reflects the owner's write bit alone, not whether this process could write.
    // Folders get neither the archive nor the read-only attribute.
    data->dwFileAttributes =
        extra | (folder ? FILE_ATTRIBUTE_DIRECTORY
                        : FILE_ATTRIBUTE_ARCHIVE |
                              ((info.stx_mode & S_IWUSR) ? 0u : FILE_ATTRIBUTE_READONLY));
    data->ftLastWriteTime = ToFileTime(info.stx_mtime);
    data->ftLastAccessTime = ToFileTime(info.stx_atime);
    // Not every file system records a creation time. stx_mask tells whether the field was filled,
    // and the last write time stands in when it was not.
    data->ftCreationTime =
        (info.stx_mask & STATX_BTIME) ? ToFileTime(info.stx_btime) : data->ftLastWriteTime;
    const uint64_t size = folder ? 0 : info.stx_size;
    // A size of 5368709120 bytes (5 GiB) is stored as high 1 and low 1073741824.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // There is no bounds check here: the name must be shorter than MAX_PATH to leave room for the
    // terminator, which ListMatches checks before calling.
    std::copy(name.begin(), name.end(), data->cFileName);
    data->cFileName[name.size()] = L'\0';
    return true;
}

// A snapshot taken when the search starts: later changes in the folder do not show. `next` indexes
// the entry to hand out and never passes entries.size().
struct Search {
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

// Search handles are the addresses of their searches; only those in the table are valid.
class SearchTable {
  public:
    HANDLE Add(std::unique_ptr<Search> search) {
        hvx::internal::LockGuard lock(mutex_);
        // The address is read before the move below, which leaves `search` null.
        const HANDLE handle = search.get();
        searches_.emplace(handle, std::move(search));
        return handle;
    }

    // Copies out the next entry: ERROR_SUCCESS, ERROR_NO_MORE_FILES or ERROR_INVALID_HANDLE.
    DWORD Next(HANDLE handle, WIN32_FIND_DATAW* data) {
        hvx::internal::LockGuard lock(mutex_);
        // The handle is only compared as a key and not dereferenced, so an arbitrary value gives
        // an error instead of a bad read.
        const auto it = searches_.find(handle);
        if (it == searches_.end()) {
            return ERROR_INVALID_HANDLE;
        }
        Search& search = *it->second;
        // The position stays at the end, so further calls keep returning ERROR_NO_MORE_FILES until
        // the search is closed.
        if (search.next == search.entries.size()) {
            return ERROR_NO_MORE_FILES;
        }
        *data = search.entries[search.next++];
        return ERROR_SUCCESS;
    }

    bool Remove(HANDLE handle) {
        std::unique_ptr<Search> search;  // freed after the lock is released
        // Locals are destroyed in reverse order, so this lock, declared after `search`, is
        // released first. Swapping the two would free the entries while other threads wait.
        hvx::internal::LockGuard lock(mutex_);
        const auto it = searches_.find(handle);
        if (it == searches_.end()) {
            return false;
        }
        search = std::move(it->second);
        searches_.erase(it);
        return true;
    }

  private:
    // Also guards each search's position.
    hvx::internal::Mutex mutex_;
    std::unordered_map<HANDLE, std::unique_ptr<Search>> searches_ GUARDED_BY(mutex_);
};

SearchTable& Searches() noexcept {
    return hvx::internal::StaticObject<SearchTable>();  // never destroyed (calls during exit)
}

// "." and ".." first, then by upper-case name (ties by the exact name, for a stable order).
bool ListingOrder(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
    const std::wstring_view x = a.cFileName;
    const std::wstring_view y = b.cFileName;
    const int rank_x = x == L"." ? 0 : x == L".." ? 1 : 2;
    const int rank_y = y == L"." ? 0 : y == L".." ? 1 : 2;
    if (rank_x != rank_y) {
        return rank_x < rank_y;
    }
    // Neither name being less than the other means they are equal ignoring case. The exact
    // comparison then decides, putting "README" before "readme"; without it their order could vary
    // with the order of readdir.
    if (hvx::internal::LessIgnoreCase(x, y)) {
        return true;
    }
    return !hvx::internal::LessIgnoreCase(y, x) && x < y;
}

// The entries of folder `host` whose names match; dot entries unless it is a drive's root.
DWORD ListMatches(const std::string& host, bool is_root, const Pattern& pattern,
                  std::vector<WIN32_FIND_DATAW>* entries) {
    // Any failure to open the folder, a lack of permission included, is reported as a missing
    // path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(host.c_str()), closedir);
    if (!dir) {
        return ERROR_PATH_NOT_FOUND;
    }
    auto add = [&](const std::string& path, const std::wstring& name) {
        WIN32_FIND_DATAW data;
        // The order matters: the length test protects the copy in Describe, and the pattern test
        // spares a statx call for names that do not match. Entries that fail any test are left out
        // without an error.
        if (name.size() < MAX_PATH && pattern.Matches(name) && Describe(path, name, &data)) {
            entries->push_back(data);
        }
    };
    // The dot entries must match the pattern too: "*" lists them, "*.txt" does not.
    if (!is_root) {
        add(host, L".");
        add(host + "/..", L"..");
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // These were handled above. Adding them here would list them twice, or show them in a
        // drive's root.
        if (name != "." && name != "..") {
            add(host + "/" + name, hvx::Utf8ToWide(name));
        }
    }
    std::sort(entries->begin(), entries->end(), ListingOrder);
    return entries->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Splits the path into a folder and a last name used as the pattern: "C:\dir\*.txt" searches
// folder "dir" for "*.txt". `file_name` must not be null, and `search` is set only on success,
// when it holds at least one entry.
DWORD StartSearch(LPCWSTR file_name, std::unique_ptr<Search>* search) {
    DrivePath path;
    if (DWORD error = hvx::internal::ParseDrivePath(file_name, &path); error != ERROR_SUCCESS) {
        return error;
    }
    for (size_t i = 0; i < path.components.size(); ++i) {
        const bool last = i + 1 == path.components.size();
        if (hvx::internal::HasInvalidNameCharacter(path.components[i]) ||
            (!last && hvx::internal::HasWildcard(path.components[i]))) {
            return ERROR_INVALID_NAME;
        }
    }
    // A trailing separator means that every component belongs to the folder, so "C:\dir\" has
    // depth 1 and no name.
    const bool has_name = !path.components.empty() && !path.trailing_separator;
    const size_t folder_depth = path.components.size() - (has_name ? 1 : 0);
    std::string folder;
    // Resolved before `has_name` is tested, so "C:\dir\" gives ERROR_PATH_NOT_FOUND when the
    // folder is missing and ERROR_FILE_NOT_FOUND when it exists.
    if (DWORD error = hvx::internal::ResolveFolder(path, folder_depth, &folder);
        error != ERROR_SUCCESS) {
        return error;
    }
    if (!has_name) {
        return ERROR_FILE_NOT_FOUND;  // a folder itself, with no name to look for in it
    }
    auto result = std::make_unique<Search>();
    // A name without wildcards takes the same route, which makes its lookup ignore case as well.
    const Pattern pattern(path.components.back());
    if (DWORD error = ListMatches(folder, folder_depth == 0, pattern, &result->entries);
        error != ERROR_SUCCESS) {
        return error;
    }
    *search = std::move(result);
    return ERROR_SUCCESS;
}

HANDLE FailSearch(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        return FailSearch(ERROR_INVALID_PARAMETER);
    }
    try {
        std::unique_ptr<Search> search;
        if (DWORD error = StartSearch(lpFileName, &search); error != ERROR_SUCCESS) {
            return FailSearch(error);
        }
        // Reached only after a successful search, so real path errors take precedence. The
        // unique_ptr frees the search on this return.
        if (hvx::ShouldInjectFault(hvx::FaultKind::kObjectCreation)) {
            return FailSearch(ERROR_NOT_ENOUGH_MEMORY);
        }
        *lpFindFileData = search->entries[search->next++];
        // The first entry has already been copied out and `next` is 1, so FindNextFileW continues
        // with the second. The table owns the search from here until FindClose.
        return Searches().Add(std::move(search));
    } catch (const std::bad_alloc&) {
        return FailSearch(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's buffer is written only on success.
    const DWORD error = Searches().Next(hFindFile, lpFindFileData);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    // INVALID_HANDLE_VALUE from a failed search is not in the table, so closing it fails here
    // without other effect.
    if (!Searches().Remove(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
