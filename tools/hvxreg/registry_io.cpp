/*
 * Moves registry data between the RegOperation and RegValue forms and the registry API.
 * ApplyOperations begins a transaction for each root its operations name, runs them in list order
 * through a cache of open keys, closes that cache and then commits. In the other direction
 * WalkTree visits a key before its subkeys and hands the visitor a path and the values ReadValues
 * collected. String data changes form on the way: ReadValues and ReadValue turn the API's WCHAR
 * data into UTF-16LE bytes, and WriteValue turns it back. Failures travel as LSTATUS codes until
 * StatusText makes them readable for the two bool-returning functions.
 */
#include "registry_io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "hvx/registry.h"
#include "hvx/text.h"

namespace hvxreg {
namespace {

// These three types are the ones whose data is made of WCHARs and so must be converted between
// caller and hive form; REG_BINARY, REG_DWORD and the rest pass through untouched.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

struct StatusName {
    LSTATUS status;
    const char* text;
};

constexpr StatusName kStatusNames[] = {
    {ERROR_FILE_NOT_FOUND, "not found"},
    {ERROR_ACCESS_DENIED, "access denied (a read-only hive, or a key with subkeys)"},
    {ERROR_INVALID_HANDLE, "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_OUTOFMEMORY, "out of memory"},
    {ERROR_DISK_FULL, "disk full"},
    {ERROR_INVALID_PARAMETER, "invalid parameter (a name too long?)"},
    {ERROR_BAD_PATHNAME, "bad key path"},
    {ERROR_KEY_DELETED, "the key was deleted"},
    {ERROR_CHILD_MUST_BE_VOLATILE, "a key below a volatile key must be volatile"},
    {ERROR_BADDB, "the hive file was written by a newer version"},
    {ERROR_REGISTRY_CORRUPT, "the hive file is damaged"},
    {ERROR_REGISTRY_IO_FAILED, "the hive file cannot be read or written"},
    {ERROR_CANTOPEN, "the hive file cannot be opened"},
    {ERROR_PATH_NOT_FOUND, "the registry folder cannot be found or created"},
    {ERROR_BUSY, "the hive stayed busy"},
};

// A key kept open while operations on it follow each other.
class KeyCache {
  public:
    ~KeyCache() {
        for (auto& [path, key] : keys_) {
            RegCloseKey(key);
        }
    }
    // The handle stays owned by the cache, so callers must not close it, and it is valid only
    // until Clear or the cache's destruction. A cached handle serves both create modes, because
    // each is opened with read and write access.
    LSTATUS Get(const KeyPath& path, bool create, HKEY* key) {
        const auto found = keys_.find(Id(path));
        if (found != keys_.end()) {
            *key = found->second;
            return ERROR_SUCCESS;
        }
        const LSTATUS status =
            create ? RegCreateKeyExW(RootKey(path.root), path.subkey.c_str(), 0, nullptr, 0,
                                     KEY_READ | KEY_WRITE, nullptr, key, nullptr)
                   : RegOpenKeyExW(RootKey(path.root), path.subkey.c_str(), 0, KEY_READ | KEY_WRITE,
                                   key);
        // A failed open is not remembered, so a key missing now can still be created by a later
        // operation.
        if (status == ERROR_SUCCESS) {
            keys_.emplace(Id(path), *key);
        }
        return status;
    }
    // Deleting keys invalidates what is open.
    void Clear() {
        for (auto& [path, key] : keys_) {
            RegCloseKey(key);
        }
        keys_.clear();
    }

  private:
    // The root's enum value becomes a leading digit, so equal subkeys under different roots stay
    // apart: Software under kLocalMachine is "0Software", under kCurrentUser "1Software".
    static std::wstring Id(const KeyPath& path) {
        return static_cast<wchar_t>(L'0' + static_cast<int>(path.root)) + path.subkey;
    }
    std::map<std::wstring, HKEY> keys_;
};

// Setting a value creates its key when missing, so a value operation does not depend on a
// kCreateKey before it. Deletions treat "not found" as success, since the wanted state already
// holds; applying the same deletion twice therefore works.
LSTATUS Apply(const RegOperation& op, KeyCache* keys) {
    HKEY key = nullptr;
    LSTATUS status = ERROR_SUCCESS;
    switch (op.kind) {
        case RegOperation::Kind::kCreateKey:
            return keys->Get(op.key, true, &key);
        case RegOperation::Kind::kDeleteKey:
            // The cache may hold the deleted key or keys below it. Without this, a later operation
            // on such a path would get a handle to a deleted key instead of creating the key anew.
            keys->Clear();
            status = RegDeleteTreeW(RootKey(op.key.root), op.key.subkey.c_str());
            return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
        case RegOperation::Kind::kSetValue:
            status = keys->Get(op.key, true, &key);
            return status == ERROR_SUCCESS ? WriteValue(key, op.value) : status;
        case RegOperation::Kind::kDeleteValue:
            // Opens without creating, so deleting a value from a missing key does not leave an
            // empty key behind. A missing key and a missing value both end as success below.
            status = keys->Get(op.key, false, &key);
            if (status == ERROR_SUCCESS) {
                status = RegDeleteValueW(key, op.value.name.c_str());
            }
            return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

HKEY RootKey(Root root) {
    switch (root) {
        case Root::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case Root::kCurrentUser:
            return HKEY_CURRENT_USER;
        case Root::kClassesRoot:
            return HKEY_CLASSES_ROOT;
        case Root::kUsers:
            return HKEY_USERS;
        case Root::kCurrentConfig:
            return HKEY_CURRENT_CONFIG;
    }
    // Reached only for a number outside the enum; the switch covers each named root.
    return nullptr;
}

// Only ERROR_INVALID_HANDLE counts as unavailable. A root that fails to open for another reason,
// such as denied access, still reports true, so the caller shows the real status instead.
bool RootAvailable(Root root) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(RootKey(root), nullptr, 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    return status != ERROR_INVALID_HANDLE;
}

std::string RootUnavailableText(Root root) {
    return hvx::WideToUtf8(RootName(root)) + " is not kept by this registry";
}

// The number is kept beside the words: ERROR_FILE_NOT_FOUND gives "not found (error 2)", and a
// status outside the table gives "failed" with its number.
std::string StatusText(LSTATUS status) {
    const char* text = "failed";
    for (const StatusName& entry : kStatusNames) {
        if (entry.status == status) {
            text = entry.text;
        }
    }
    return std::string(text) + " (error " + std::to_string(status) + ")";
}

std::string ToHiveForm(DWORD type, const std::string& caller_bytes) {
    if (!IsStringType(type)) {
        return caller_bytes;
    }
    // The division rounds down, so trailing bytes that do not fill a whole WCHAR are dropped. The
    // bytes are copied rather than cast because a string's buffer need not be aligned for wide
    // characters.
    std::wstring wide(caller_bytes.size() / sizeof(WCHAR), L'\0');
    std::memcpy(wide.data(), caller_bytes.data(), wide.size() * sizeof(WCHAR));
    return hvx::WideToUtf16Bytes(wide);
}

std::string FromHiveForm(DWORD type, const std::string& hive_bytes) {
    if (!IsStringType(type)) {
        return hive_bytes;
    }
    const std::wstring wide = hvx::Utf16BytesToWide(hive_bytes);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(WCHAR));
}

// On failure the list may hold the values read before the error, so callers must look at the
// status first.
LSTATUS ReadValues(HKEY key, std::vector<RegValue>* values) {
    values->clear();
    std::vector<WCHAR> name;
    std::string data;
    // The index lives outside the sizing loop: after the buffers grow, enumeration resumes at the
    // value that did not fit, and nothing already collected is read twice.
    for (DWORD index = 0;;) {
        DWORD max_name = 0;
        DWORD max_data = 0;
        LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, &max_name, &max_data, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        // The reported maximum leaves out the terminating null, which the enumeration call needs
        // room for.
        name.resize(max_name + 1);
        data.resize(std::max<DWORD>(max_data, 1));
        for (;; ++index) {
            // Both sizes are in-out parameters that each call overwrites with the actual lengths,
            // so they are set back to the full buffer sizes every round.
            DWORD name_count = static_cast<DWORD>(name.size());
            DWORD size = static_cast<DWORD>(data.size());
            DWORD type = 0;
            status = RegEnumValueW(key, index, name.data(), &name_count, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
            if (status == ERROR_NO_MORE_ITEMS) {
                return ERROR_SUCCESS;
            }
            if (status == ERROR_MORE_DATA) {
                break;  // grown meanwhile: size the buffers again
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            values->push_back(RegValue{std::wstring(name.data(), name_count), type,
                                       ToHiveForm(type, data.substr(0, size))});
        }
    }
}

LSTATUS ReadSubkeyNames(HKEY key, std::vector<std::wstring>* names) {
    names->clear();
    // Key names are at most 255 characters, so 256 with the terminating null holds any of them and
    // no growing loop is needed, unlike for values.
    WCHAR name[256];
    for (DWORD index = 0;; ++index) {
        DWORD count = 256;
        const LSTATUS status =
            RegEnumKeyExW(key, index, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        names->emplace_back(name, count);
    }
}

// Asks for the size first, then for the data. The value can change between the two calls, so
// ERROR_MORE_DATA starts over with a fresh size; other failures return at once and leave the
// output untouched.
LSTATUS ReadValue(HKEY key, const std::wstring& name, RegValue* value) {
    for (;;) {
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        std::string data(std::max<DWORD>(size, 1), '\0');
        status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size);
        if (status == ERROR_MORE_DATA) {
            continue;  // grown meanwhile
        }
        if (status == ERROR_SUCCESS) {
            // The second call reports the bytes actually written, which may be fewer than the
            // first call announced if the value shrank.
            data.resize(size);
            *value = RegValue{name, type, ToHiveForm(type, data)};
        }
        return status;
    }
}

// The byte count is taken after conversion, since string data can change length there. No
// terminating null is added here.
LSTATUS WriteValue(HKEY key, const RegValue& value) {
    const std::string data = FromHiveForm(value.type, value.data);
    return RegSetValueExW(key, value.name.c_str(), 0, value.type,
                          reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

namespace {

// A key of the walk that is open while its subkeys are visited.
struct OpenLevel {
    HKEY key = nullptr;
    DWORD next_subkey = 0;   // enumeration index of the next subkey to visit
    size_t path_length = 0;  // length of the path up to and including this key
};

// The open keys from the top of the walk down to the key being visited, closed by scope.
class OpenLevels {
  public:
    ~OpenLevels() {
        while (!levels_.empty()) {
            Pop();
        }
    }
    std::vector<OpenLevel>& levels() { return levels_; }
    void Pop() {
        RegCloseKey(levels_.back().key);
        levels_.pop_back();
    }

  private:
    std::vector<OpenLevel> levels_;
};

// The next subkey name of `level`; `found` is false (and the status a success) past the last.
LSTATUS NextSubkey(OpenLevel* level, std::wstring* name, bool* found) {
    WCHAR buffer[256];
    DWORD count = 256;
    const LSTATUS status = RegEnumKeyExW(level->key, level->next_subkey, buffer, &count, nullptr,
                                         nullptr, nullptr, nullptr);
    *found = status == ERROR_SUCCESS;
    if (status == ERROR_NO_MORE_ITEMS) {
        return ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS) {
        // Advances only on success, so the index names the next unvisited subkey when the walk
        // returns to this level. It is a position, not a name: adding or deleting subkeys of an
        // open level during the walk can shift it.
        ++level->next_subkey;
        name->assign(buffer, count);
    }
    return status;
}

}  // namespace

// Depth first with one open key per level: a subkey is opened from its parent's handle (not
// from the root again) and its path grows and shrinks in place, so each key costs its own
// work, and what is held is the open levels and one key's values, whatever the tree's size.
bool WalkTree(const KeyPath& top, const std::function<bool(const KeyVisit&, std::string*)>& visit,
              std::string* reason) {
    KeyVisit visiting{top, {}};
    OpenLevels open;
    auto& levels = open.levels();
    // The top key is opened from the root with its whole subkey path; later rounds open a single
    // name from the parent's handle.
    HKEY parent = RootKey(top.root);
    std::wstring name = top.subkey;
    for (;;) {
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            // Pushed before its values are read, so that OpenLevels closes the key on every way
            // out, including a failed read or a visitor that stops the walk.
            levels.push_back(OpenLevel{key, 0, visiting.path.subkey.size()});
            status = ReadValues(key, &visiting.values);
        }
        if (status != ERROR_SUCCESS) {
            *reason = "cannot read " + hvx::WideToUtf8(visiting.path.ToString()) + ": " +
                      StatusText(status);
            return false;
        }
        // A visitor returning false ends the walk as a failure, and the reason is whatever the
        // visitor stored.
        if (!visit(visiting, reason)) {
            return false;
        }
        visiting.values.clear();
        // The next key: the first unvisited subkey of the deepest level that has one.
        bool found = false;
        // Levels with no subkeys left are closed on the way up. When the top one goes too, nothing
        // is found and the walk is complete.
        while (!levels.empty() && !found) {
            status = NextSubkey(&levels.back(), &name, &found);
            if (status != ERROR_SUCCESS) {
                // The path may still name a deeper key that was already closed, so it is cut back
                // to the key whose enumeration failed.
                visiting.path.subkey.resize(levels.back().path_length);
                *reason = "cannot read " + hvx::WideToUtf8(visiting.path.ToString()) + ": " +
                          StatusText(status);
                return false;
            }
            if (!found) {
                open.Pop();
            }
        }
        if (!found) {
            return true;
        }
        parent = levels.back().key;
        std::wstring& path = visiting.path.subkey;
        // Cutting to the parent's length removes the previous sibling. With parent "Software"
        // (length 8), "Software\App\Sub" becomes "Software" and then "Software\Box". An empty
        // path, the root itself, gets no leading backslash.
        path.resize(levels.back().path_length);
        if (!path.empty()) {
            path += L'\\';
        }
        path += name;
    }
}

bool ApplyOperations(const std::vector<RegOperation>& operations, int* line, std::string* reason) {
    // One transaction per hive that the operations touch, begun before any write.
    std::vector<std::unique_ptr<hvx::RegistryTransaction>> transactions;
    for (Root root : kAllRoots) {
        // The first operation on this root supplies the line to report if its transaction cannot
        // begin; roots without operations get no transaction.
        const auto first =
            std::find_if(operations.begin(), operations.end(),
                         [&](const RegOperation& op) { return op.key.root == root; });
        if (first == operations.end()) {
            continue;
        }
        auto txn = std::make_unique<hvx::RegistryTransaction>(RootKey(root));
        if (txn->status() != ERROR_SUCCESS) {
            *line = first->line;
            *reason = !RootAvailable(root) ? RootUnavailableText(root)
                                           : "cannot write to " + hvx::WideToUtf8(RootName(root)) +
                                                 ": " + StatusText(txn->status());
            return false;
        }
        transactions.push_back(std::move(txn));
    }
    {
        // The inner scope closes the cached keys before the commits below, and on an early return
        // before the transactions are destroyed.
        KeyCache keys;
        for (const RegOperation& op : operations) {
            const LSTATUS status = Apply(op, &keys);
            if (status != ERROR_SUCCESS) {
                *line = op.line;
                *reason = StatusText(status);
                return false;  // the transactions roll back
            }
        }
    }
    for (auto& txn : transactions) {
        const LSTATUS status = txn->Commit();
        if (status != ERROR_SUCCESS) {
            *line = operations.empty() ? 0 : operations.back().line;
            *reason = "cannot commit: " + StatusText(status);
            return false;
        }
    }
    return true;
}

}  // namespace hvxreg
