// The Win32 registry functions over the hives of registry/store.h: key handles, access
// rights, read-only hives, the conversion of string data between WCHAR and UTF-16LE, the BIOS
// key, and the roots that are views of the hives (HKEY_CLASSES_ROOT, HKEY_USERS,
// HKEY_CURRENT_CONFIG).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/locks.h"
#include "hvx/fault.h"
#include "hvx/registry.h"
#include "hvx/text.h"
#include "registry/bios.h"
#include "registry/names.h"
#include "registry/state.h"
#include "registry/store.h"
#include "winerror.h"
#include "winreg.h"

namespace hvx::registry {
namespace {

// Standard and generic rights as key handles see them.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;
constexpr REGSAM kFullAccess = KEY_ALL_ACCESS;

// A handle at a position of the BIOS key's path that the hive may lack: found by path each
// time instead of by id.
constexpr int64_t kChainKey = -1;
constexpr int kNotOnChain = -1;
// A key that may be missing from the hive and is found by its path each time: reads see it
// empty, a write creates it (HKEY_CURRENT_CONFIG's key, a classes key in the other hive).
constexpr int64_t kPathKey = -2;

using NamePath = std::vector<StoredName>;
using SharedPath = std::shared_ptr<const NamePath>;

// What a handle shows: a key of one hive, the list of HKEY_USERS, or a key of the merged
// classes view (the user's Software\Classes over the machine's).
enum class View { kHive, kUsers, kClasses };

struct KeyHandle {
    RegistryHive hive = RegistryHive::kLocalMachine;  // kClasses: the hive that writes go to
    uint64_t generation = 0;                          // 0: reserved, not yet handed out
    int64_t key = 0;                                  // key id, kChainKey or kPathKey
    int chain_depth = kNotOnChain;
    REGSAM access = 0;
    View view = View::kHive;
    SharedPath path;  // kPathKey, kClasses: the names from the hive's root
};

// A position in a hive while walking a path: a key id (0 where the BIOS path is not in the
// hive) and the depth on the BIOS path.
struct Position {
    int64_t id = 0;
    int chain_depth = kNotOnChain;
};

// Handles handed out by RegOpenKeyExW/RegCreateKeyExW. Values are never reused, so a closed or
// stale handle is answered ERROR_INVALID_HANDLE rather than reaching another key.
class HandleTable {
  public:
    static HandleTable& Instance() {
        static HandleTable* const table = new HandleTable();
        return *table;
    }

    // Allocates an entry for a handle about to be opened. Throws std::bad_alloc.
    HKEY Reserve() {
        internal::LockGuard lock(mutex_);
        next_ += 4;
        entries_.emplace(next_, KeyHandle{});
        return reinterpret_cast<HKEY>(next_);
    }
    void Fill(HKEY key, const KeyHandle& handle) {
        internal::LockGuard lock(mutex_);
        entries_[reinterpret_cast<uintptr_t>(key)] = handle;
    }
    bool Find(HKEY key, KeyHandle* handle) {
        internal::LockGuard lock(mutex_);
        const auto it = entries_.find(reinterpret_cast<uintptr_t>(key));
        if (it == entries_.end() || it->second.generation == 0) {
            return false;
        }
        *handle = it->second;
        return true;
    }
    bool Erase(HKEY key) {
        internal::LockGuard lock(mutex_);
        return entries_.erase(reinterpret_cast<uintptr_t>(key)) != 0;
    }

  private:
    internal::Mutex mutex_;
    std::unordered_map<uintptr_t, KeyHandle> entries_ GUARDED_BY(mutex_);
    uintptr_t next_ GUARDED_BY(mutex_) = 0x10000;
};

// Runs an API body: no exception leaves the layer.
template <class F>
LSTATUS Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

bool PredefinedHive(HKEY key, RegistryHive* hive) {
    if (key == HKEY_LOCAL_MACHINE) {
        *hive = RegistryHive::kLocalMachine;
        return true;
    }
    if (key == HKEY_CURRENT_USER) {
        *hive = RegistryHive::kCurrentUser;
        return true;
    }
    return false;
}

bool IsPredefined(HKEY key) {
    RegistryHive hive = RegistryHive::kLocalMachine;
    return PredefinedHive(key, &hive) || key == HKEY_CLASSES_ROOT || key == HKEY_USERS ||
           key == HKEY_CURRENT_CONFIG;
}

// Throws std::bad_alloc.
SharedPath MakePath(std::initializer_list<const WCHAR*> names) {
    auto path = std::make_shared<NamePath>();
    for (const WCHAR* name : names) {
        path->push_back(MakeStoredName(name));
    }
    return path;
}

const SharedPath& ClassesRootPath() {
    static const SharedPath path = MakePath({L"Software", L"Classes"});
    return path;
}

const SharedPath& CurrentConfigPath() {
    static const SharedPath path =
        MakePath({L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"});
    return path;
}

// The user's classes are looked at before the machine's.
constexpr RegistryHive kClassesOrder[] = {RegistryHive::kCurrentUser, RegistryHive::kLocalMachine};

KeyHandle RootHandle(RegistryHive hive, uint64_t generation) {
    return KeyHandle{
        hive,        generation,  kRootKeyId, hive == RegistryHive::kLocalMachine ? 0 : kNotOnChain,
        kFullAccess, View::kHive, nullptr};
}

LSTATUS LookUpHandle(HKEY key, KeyHandle* handle) {
    const uint64_t generation = Registry::Instance().generation();
    RegistryHive hive = RegistryHive::kLocalMachine;
    if (PredefinedHive(key, &hive)) {
        *handle = RootHandle(hive, generation);
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_CONFIG) {
        // The classes root writes to the machine's classes; see ClassesTarget.
        const bool classes = key == HKEY_CLASSES_ROOT;
        *handle = KeyHandle{RegistryHive::kLocalMachine,
                            generation,
                            kPathKey,
                            kNotOnChain,
                            kFullAccess,
                            classes ? View::kClasses : View::kHive,
                            classes ? ClassesRootPath() : CurrentConfigPath()};
        return ERROR_SUCCESS;
    }
    if (key == HKEY_USERS) {
        *handle = KeyHandle{RegistryHive::kCurrentUser,
                            generation,
                            0,
                            kNotOnChain,
                            kFullAccess,
                            View::kUsers,
                            nullptr};
        return ERROR_SUCCESS;
    }
    if (key == nullptr || !HandleTable::Instance().Find(key, handle) ||
        handle->generation != generation) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// Checks the rights of the handle for an operation.
LSTATUS CheckAccess(const KeyHandle& handle, REGSAM needed) {
    return (handle.access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS CheckWritable(const KeyHandle& handle) {
    return Registry::Instance().IsReadOnly(handle.hive) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

REGSAM GrantedAccess(REGSAM desired, bool read_only) {
    REGSAM granted = desired & ~KEY_WOW64_RES;
    if (granted & kGenericRead) {
        granted |= KEY_READ;
    }
    if (granted & kGenericWrite) {
        granted |= KEY_WRITE;
    }
    if (granted & kGenericExecute) {
        granted |= KEY_EXECUTE;
    }
    if (granted & kGenericAll) {
        granted |= kFullAccess;
    }
    if (granted & kMaximumAllowed) {
        granted |= read_only ? KEY_READ : kFullAccess;
    }
    return granted & (kFullAccess | kWriteDac | kWriteOwner);
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Caller bytes -> stored bytes: string data goes from WCHAR to UTF-16LE (a trailing partial
// WCHAR is dropped), everything else unchanged.
std::string ToStored(DWORD type, const BYTE* data, DWORD size) {
    if (size == 0) {
        return std::string();
    }
    if (!IsStringType(type)) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::wstring wide(size / sizeof(WCHAR), L'\0');
    std::memcpy(wide.data(), data, wide.size() * sizeof(WCHAR));
    return WideToUtf16Bytes(wide);
}

// Stored bytes -> caller bytes.
std::string FromStored(DWORD type, std::string stored) {
    if (!IsStringType(type)) {
        return stored;
    }
    const std::wstring wide = Utf16BytesToWide(stored);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(WCHAR));
}

std::wstring NameFromStored(const std::string& utf16) {
    return Utf16BytesToWide(utf16);
}

// Copies a name into a caller's buffer of *count characters (terminator included); on success
// *count is the length without the terminator.
LSTATUS CopyName(const std::wstring& name, WCHAR* buffer, DWORD* count) {
    if (name.size() + 1 > *count) {
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands data out as RegQueryValueExW does.
LSTATUS CopyData(DWORD type, const std::string& data, DWORD* type_out, BYTE* buffer, DWORD* size) {
    if (type_out != nullptr) {
        *type_out = type;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const auto needed = static_cast<DWORD>(data.size());
    if (buffer != nullptr) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(buffer, data.data(), data.size());
    }
    *size = needed;
    return ERROR_SUCCESS;
}

bool ChainChild(const Position& at, const StoredName& name, int* depth) {
    const auto& path = BiosPath();
    if (at.chain_depth < 0 || at.chain_depth >= kBiosDepth ||
        path[at.chain_depth].folded != name.folded) {
        return false;
    }
    *depth = at.chain_depth + 1;
    return true;
}

// The key id behind a handle now: ERROR_KEY_DELETED when its key is gone; 0 for a position of
// the BIOS path that the hive lacks.
LSTATUS CurrentKey(Hive& hive, const KeyHandle& handle, int64_t* id) {
    if (handle.key != kChainKey && handle.key != kPathKey) {
        *id = handle.key;
        return hive.KeyExists(handle.key);
    }
    const NamePath& path = handle.key == kPathKey ? *handle.path : BiosPath();
    const size_t depth_count =
        handle.key == kPathKey ? path.size() : static_cast<size_t>(handle.chain_depth);
    int64_t at = kRootKeyId;
    for (size_t depth = 0; depth < depth_count; ++depth) {
        const LSTATUS status = hive.FindChild(at, path[depth].folded, &at);
        if (status == ERROR_FILE_NOT_FOUND) {
            *id = 0;
            return ERROR_SUCCESS;
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    *id = at;
    return ERROR_SUCCESS;
}

// Creates the keys of the first `depth` names of `path` that the hive lacks.
LSTATUS MaterializePath(Hive& hive, const NamePath& path, size_t depth, int64_t* id) {
    int64_t at = kRootKeyId;
    for (size_t d = 0; d < depth; ++d) {
        const StoredName& name = path[d];
        int64_t child = 0;
        LSTATUS status = hive.FindChild(at, name.folded, &child);
        if (status == ERROR_FILE_NOT_FOUND) {
            status = hive.CreateChild(at, name, {}, false, &child);
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        at = child;
    }
    *id = at;
    return ERROR_SUCCESS;
}

// Creates the keys of the BIOS path down to `depth` that the hive lacks.
LSTATUS MaterializeChain(Hive& hive, int depth, int64_t* id) {
    return MaterializePath(hive, BiosPath(), static_cast<size_t>(depth), id);
}

// The key to write to: a position of the BIOS path, or a key found by its path, becomes real
// first.
LSTATUS KeyForWrite(Hive& hive, const KeyHandle& handle, int64_t* id) {
    LSTATUS status = CurrentKey(hive, handle, id);
    if (status == ERROR_SUCCESS && *id == 0) {
        status = handle.key == kPathKey
                     ? MaterializePath(hive, *handle.path, handle.path->size(), id)
                     : MaterializeChain(hive, handle.chain_depth, id);
    }
    return status;
}

// What a read operation works on: the hive locked in a read transaction, the key resolved.
class ReadScope {
  public:
    LSTATUS Open(const KeyHandle& handle) {
        LSTATUS status = Registry::Instance().Acquire(handle.hive, Registry::Use::kRead, &lock_);
        if (status != ERROR_SUCCESS) {
            return status;  // the registry counted a hive that failed to open
        }
        hive_ = handle.hive;
        txn_.emplace(lock_.hive(), false);
        status = txn_->status();
        return status == ERROR_SUCCESS ? CurrentKey(lock_.hive(), handle, &key_) : status;
    }
    Hive& hive() { return lock_.hive(); }
    int64_t key() const { return key_; }  // 0: a BIOS path position the hive lacks
    // Called whether or not Open succeeded.
    LSTATUS Finish(LSTATUS status) {
        if (!txn_) {
            return status;
        }
        if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
            txn_->Commit();  // a read-only transaction: nothing to lose
        }
        return Registry::Instance().Noted(hive_, status);
    }

  private:
    RegistryHive hive_ = RegistryHive::kLocalMachine;
    HiveLock lock_;
    std::optional<Transaction> txn_;
    int64_t key_ = 0;
};

// What a write operation works on: the hive locked in a write transaction.
class WriteScope {
  public:
    LSTATUS Open(const KeyHandle& handle) {
        LSTATUS status = CheckWritable(handle);
        if (status == ERROR_SUCCESS) {
            status = Registry::Instance().Acquire(handle.hive, Registry::Use::kWrite, &lock_);
        }
        if (status != ERROR_SUCCESS) {
            return status;  // the registry counted a hive that failed to open
        }
        hive_ = handle.hive;
        txn_.emplace(lock_.hive(), true);
        return Registry::Instance().Noted(hive_, txn_->status());
    }
    Hive& hive() { return lock_.hive(); }
    // Commits when `status` is a success; else the transaction rolls back. Called only after
    // Open succeeded.
    LSTATUS Finish(LSTATUS status) {
        return Registry::Instance().Noted(hive_, status == ERROR_SUCCESS ? txn_->Commit() : status);
    }

  private:
    RegistryHive hive_ = RegistryHive::kLocalMachine;
    HiveLock lock_;
    std::optional<Transaction> txn_;
};

bool AtBiosKey(const KeyHandle& handle) {
    return handle.chain_depth == kBiosDepth;
}

// The DMI values that the hive does not override at the BIOS key `key` (0: not in the hive).
LSTATUS VisibleDmiValues(Hive& hive, int64_t key, std::vector<DmiValue>* values) {
    std::vector<DmiValue> all = ReadDmiValues();
    values->clear();
    for (DmiValue& value : all) {
        DWORD type = 0;
        std::string data;
        const LSTATUS status =
            key == 0 ? ERROR_FILE_NOT_FOUND : hive.GetValue(key, value.name.folded, &type, &data);
        if (status == ERROR_FILE_NOT_FOUND) {
            values->push_back(std::move(value));
        } else if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

LSTATUS GetValueWithOverlay(ReadScope& scope, const KeyHandle& handle, const StoredName& name,
                            DWORD* type, std::string* data) {
    LSTATUS status = scope.key() == 0 ? ERROR_FILE_NOT_FOUND
                                      : scope.hive().GetValue(scope.key(), name.folded, type, data);
    if (status != ERROR_FILE_NOT_FOUND || !AtBiosKey(handle)) {
        return status;
    }
    for (DmiValue& value : ReadDmiValues()) {
        if (value.name.folded == name.folded) {
            *type = REG_SZ;
            *data = std::move(value.data);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Walks `names` from `start`, creating missing keys when `create` (with `class_utf16` and the
// volatility `is_volatile`); positions on the BIOS path that the hive lacks are passed
// without creating them.
// The platform keeps keys at most this many levels below a hive's root.
constexpr int kMaxKeyDepth = 512;

LSTATUS Walk(Hive& hive, Position start, const std::vector<StoredName>& names, bool create,
             const std::string& class_utf16, bool is_volatile, Position* end, bool* created) {
    Position at = start;
    *created = false;
    int depth_at = -1;  // levels of `at` below the root, once something is to be created
    for (const StoredName& name : names) {
        int depth = kNotOnChain;
        const bool on_chain = ChainChild(at, name, &depth);
        int64_t child = 0;
        LSTATUS status =
            at.id == 0 ? ERROR_FILE_NOT_FOUND : hive.FindChild(at.id, name.folded, &child);
        if (status == ERROR_SUCCESS) {
            at = Position{child, depth};
            continue;
        }
        if (status != ERROR_FILE_NOT_FOUND) {
            return status;
        }
        if (on_chain) {
            at = Position{0, depth};
            continue;
        }
        if (!create) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (at.id == 0) {
            status = MaterializeChain(hive, at.chain_depth, &at.id);
            if (status != ERROR_SUCCESS) {
                return status;
            }
        }
        KeyRecord parent;
        status = hive.GetKey(at.id, &parent);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (parent.is_volatile && !is_volatile) {
            return ERROR_CHILD_MUST_BE_VOLATILE;
        }
        if (depth_at < 0 && (status = hive.KeyDepth(at.id, &depth_at)) != ERROR_SUCCESS) {
            return status;
        }
        if (depth_at >= kMaxKeyDepth) {
            return ERROR_INVALID_PARAMETER;  // the caller's transaction drops what was made
        }
        status = hive.CreateChild(at.id, name, class_utf16, is_volatile, &child);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        ++depth_at;
        at = Position{child, kNotOnChain};
        *created = true;
    }
    *end = at;
    return ERROR_SUCCESS;
}

KeyHandle HandleAt(const KeyHandle& from, const Position& at, REGSAM access) {
    KeyHandle handle = from;
    // Without an id the position is on the BIOS path, or is the missing key `from` names by path.
    handle.key = at.id != 0 ? at.id : at.chain_depth >= 0 ? kChainKey : kPathKey;
    if (handle.key != kPathKey) {
        handle.path = nullptr;
    }
    handle.chain_depth = at.chain_depth;
    handle.access = access;
    return handle;
}

// The subkeys of a position, with the BIOS path's next key shown where the hive lacks it.
LSTATUS SubkeyAt(ReadScope& scope, const KeyHandle& handle, DWORD index, SubkeyRecord* record) {
    Hive& hive = scope.hive();
    const int depth = handle.chain_depth;
    const bool chain_child = depth >= 0 && depth < kBiosDepth;
    if (!chain_child) {
        return hive.ChildAt(scope.key(), index, record);
    }
    const StoredName& virtual_name = BiosPath()[depth];
    DWORD before = 0;
    if (scope.key() != 0) {
        int64_t existing = 0;
        LSTATUS status = hive.FindChild(scope.key(), virtual_name.folded, &existing);
        if (status == ERROR_SUCCESS) {
            return hive.ChildAt(scope.key(), index, record);
        }
        if (status != ERROR_FILE_NOT_FOUND) {
            return status;
        }
        status = hive.CountChildrenBefore(scope.key(), virtual_name.folded, &before);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    if (index < before) {
        return hive.ChildAt(scope.key(), index, record);
    }
    if (index == before) {
        *record = SubkeyRecord{virtual_name.utf16, {}, 0};
        return ERROR_SUCCESS;
    }
    return scope.key() == 0 ? ERROR_NO_MORE_ITEMS : hive.ChildAt(scope.key(), index - 1, record);
}

LSTATUS ValueAtWithOverlay(ReadScope& scope, const KeyHandle& handle, DWORD index,
                           ValueRecord* record) {
    Hive& hive = scope.hive();
    KeyStats stats;
    if (scope.key() != 0) {
        const LSTATUS status = hive.ValueAt(scope.key(), index, record);
        if (status != ERROR_NO_MORE_ITEMS || !AtBiosKey(handle)) {
            return status;
        }
        const LSTATUS stats_status = hive.GetStats(scope.key(), &stats);
        if (stats_status != ERROR_SUCCESS) {
            return stats_status;
        }
    } else if (!AtBiosKey(handle)) {
        return ERROR_NO_MORE_ITEMS;
    }
    std::vector<DmiValue> dmi;
    const LSTATUS status = VisibleDmiValues(hive, scope.key(), &dmi);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const DWORD overlay_index = index - stats.values;
    if (overlay_index >= dmi.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    DmiValue& value = dmi[overlay_index];
    *record = ValueRecord{std::move(value.name.utf16), REG_SZ, std::move(value.data)};
    return ERROR_SUCCESS;
}

LSTATUS StatsWithOverlay(ReadScope& scope, const KeyHandle& handle, KeyStats* stats) {
    Hive& hive = scope.hive();
    *stats = KeyStats{};
    if (scope.key() != 0) {
        const LSTATUS status = hive.GetStats(scope.key(), stats);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    const int depth = handle.chain_depth;
    if (depth >= 0 && depth < kBiosDepth) {
        const StoredName& name = BiosPath()[depth];
        int64_t existing = 0;
        const LSTATUS status = scope.key() == 0
                                   ? ERROR_FILE_NOT_FOUND
                                   : hive.FindChild(scope.key(), name.folded, &existing);
        if (status == ERROR_FILE_NOT_FOUND) {
            ++stats->subkeys;
            stats->max_subkey_units =
                std::max(stats->max_subkey_units, static_cast<DWORD>(name.units()));
        } else if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    if (AtBiosKey(handle)) {
        std::vector<DmiValue> dmi;
        const LSTATUS status = VisibleDmiValues(hive, scope.key(), &dmi);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        for (const DmiValue& value : dmi) {
            ++stats->values;
            stats->max_value_name_units =
                std::max(stats->max_value_name_units, static_cast<DWORD>(value.name.units()));
            stats->max_value_bytes = std::max(
                stats->max_value_bytes, static_cast<DWORD>(value.data.size() / 2 * sizeof(WCHAR)));
        }
    }
    return ERROR_SUCCESS;
}

// The checks that open every operation on a key, in the platform's order: the handle
// (ERROR_INVALID_HANDLE), the caller's parameters (ERROR_INVALID_PARAMETER unless
// `params_valid`), then the handle's rights (ERROR_ACCESS_DENIED).
LSTATUS UseKey(HKEY key, bool params_valid, REGSAM needed, KeyHandle* handle) {
    const LSTATUS status = LookUpHandle(key, handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (!params_valid) {
        return ERROR_INVALID_PARAMETER;
    }
    return CheckAccess(*handle, needed);
}

// Runs read(scope) in a read scope of the handle's key; the status the scope ends with.
template <class Read>
LSTATUS ReadKey(const KeyHandle& handle, Read&& read) {
    ReadScope scope;
    LSTATUS status = scope.Open(handle);
    if (status == ERROR_SUCCESS) {
        status = read(scope);
    }
    return scope.Finish(status);
}

// Runs write(hive, key) in a write scope, `key` being the handle's key as `find_key` gives
// it (CurrentKey, or KeyForWrite to store the BIOS path's keys first).
template <class FindKey, class Write>
LSTATUS WriteKey(const KeyHandle& handle, FindKey find_key, Write&& write) {
    WriteScope scope;
    LSTATUS status = scope.Open(handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    int64_t key = 0;
    status = find_key(scope.hive(), handle, &key);
    if (status == ERROR_SUCCESS) {
        status = write(scope.hive(), key);
    }
    return scope.Finish(status);
}

// Value names: null is the default value; longer than the platform allows cannot exist.
StoredName ValueName(const WCHAR* name) {
    return MakeStoredName(name == nullptr ? std::wstring_view() : std::wstring_view(name));
}

// --- The roots that are views of the hives ---------------------------------------------------

// The hive that HKEY_USERS\<name> is: the user's hive under the user's security id, the system
// account's under ".DEFAULT". False for any other name.
bool UsersSubkey(const StoredName& name, RegistryHive* hive) {
    if (name.folded == MakeStoredName(L".DEFAULT").folded) {
        *hive = RegistryHive::kUsersDefault;
        return true;
    }
    if (name.folded == MakeStoredName(hvx::CurrentUserSid()).folded) {
        *hive = RegistryHive::kCurrentUser;
        return true;
    }
    return false;
}

// The subkeys of HKEY_USERS in the platform's order.
std::vector<std::wstring> UsersSubkeys() {
    return {L".DEFAULT", hvx::CurrentUserSid()};
}

// A classes handle as a key of one side's hive: its own key in the hive that it writes to, the
// key of the same path (perhaps missing) in the other.
KeyHandle ClassesSide(const KeyHandle& handle, RegistryHive side) {
    KeyHandle view = handle;
    view.view = View::kHive;
    if (side != handle.hive) {
        view.hive = side;
        view.key = kPathKey;
    }
    return view;
}

// The id of the key at `path` in `hive` (0: missing), read in a scope of its own.
LSTATUS FindPath(RegistryHive hive, const SharedPath& path, int64_t* id) {
    const KeyHandle handle{
        hive, Registry::Instance().generation(), kPathKey, kNotOnChain, kFullAccess, View::kHive,
        path};
    return ReadKey(handle, [&](ReadScope& scope) {
        *id = scope.key();
        return ERROR_SUCCESS;
    });
}

// Where the classes key at `full` (names from a hive's root, Software\Classes first) is: the
// user's hive when it holds the key, else the machine's. For a key in neither, `exists` is
// false and `hive` is where creating it puts it: the hive that holds the deepest existing key
// of the path (the user's when both do), the machine's when only the classes root exists.
// When only `reading`, a side whose hive fails is passed over (the failure stays counted for
// that hive) and reported only if the key is found nowhere else.
LSTATUS LocateClassesKey(const NamePath& full, bool reading, bool* exists, RegistryHive* hive) {
    const size_t root_depth = ClassesRootPath()->size();
    LSTATUS skipped = ERROR_SUCCESS;
    for (size_t depth = full.size(); depth > root_depth; --depth) {
        const auto prefix = std::make_shared<NamePath>(full.begin(), full.begin() + depth);
        for (RegistryHive side : kClassesOrder) {
            int64_t id = 0;
            const LSTATUS status = FindPath(side, prefix, &id);
            if (reading && IsHiveFailure(status)) {
                skipped = skipped == ERROR_SUCCESS ? status : skipped;
                continue;
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            if (id != 0) {
                if (depth != full.size() && skipped != ERROR_SUCCESS) {
                    return skipped;  // the key may be in the hive that failed
                }
                *exists = depth == full.size();
                *hive = side;
                return ERROR_SUCCESS;
            }
        }
    }
    *exists = full.size() == root_depth;
    *hive = RegistryHive::kLocalMachine;
    return *exists ? ERROR_SUCCESS : skipped;
}

// Whether the key of a classes handle still exists where the handle put it.
LSTATUS CheckClassesKey(const KeyHandle& handle) {
    return ReadKey(ClassesSide(handle, handle.hive), [](ReadScope&) { return ERROR_SUCCESS; });
}

// Whether a read of the merged view goes on without `side`, whose hive failed with `status`:
// the other side of a handle still shows (the failure stays counted for that hive), the
// handle's own key does not.
bool PassedOver(const KeyHandle& handle, RegistryHive side, LSTATUS status) {
    return side != handle.hive && IsHiveFailure(status);
}

// Runs read(scope) on each side of a classes handle, the user's first, leaving out a side that
// is passed over.
template <class Read>
LSTATUS ReadEachSide(const KeyHandle& handle, Read&& read) {
    for (RegistryHive side : kClassesOrder) {
        const LSTATUS status = ReadKey(ClassesSide(handle, side), read);
        if (status != ERROR_SUCCESS && !PassedOver(handle, side, status)) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// The union of both sides' subkeys in the platform's order; a name in both is the user's.
LSTATUS MergedSubkeys(const KeyHandle& handle, std::vector<SubkeyRecord>* out) {
    std::map<std::string, SubkeyRecord> by_folded;
    const LSTATUS status = ReadEachSide(handle, [&](ReadScope& scope) {
        for (DWORD index = 0; scope.key() != 0; ++index) {
            SubkeyRecord record;
            const LSTATUS read = scope.hive().ChildAt(scope.key(), index, &record);
            if (read != ERROR_SUCCESS) {
                return read == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : read;
            }
            std::string folded = MakeStoredName(NameFromStored(record.name_utf16)).folded;
            by_folded.emplace(std::move(folded), std::move(record));
        }
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) {
        return status;
    }
    out->clear();
    for (auto& entry : by_folded) {
        out->push_back(std::move(entry.second));
    }
    return ERROR_SUCCESS;
}

// The user's values in their order, then the machine's that the user's do not hide.
LSTATUS MergedValues(const KeyHandle& handle, std::vector<ValueRecord>* out) {
    std::set<std::string> seen;
    out->clear();
    return ReadEachSide(handle, [&](ReadScope& scope) {
        for (DWORD index = 0; scope.key() != 0; ++index) {
            ValueRecord record;
            const LSTATUS read = scope.hive().ValueAt(scope.key(), index, &record);
            if (read != ERROR_SUCCESS) {
                return read == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : read;
            }
            if (seen.insert(MakeStoredName(NameFromStored(record.name_utf16)).folded).second) {
                out->push_back(std::move(record));
            }
        }
        return ERROR_SUCCESS;
    });
}

// The key of one hive that a write through `handle` changes. Nothing can be written at
// HKEY_USERS itself.
LSTATUS WriteTarget(const KeyHandle& handle, KeyHandle* target) {
    if (handle.view == View::kUsers) {
        return ERROR_ACCESS_DENIED;
    }
    *target = handle.view == View::kClasses ? ClassesSide(handle, handle.hive) : handle;
    return ERROR_SUCCESS;
}

// Turns an open or delete below a view into one below a key of one hive: `parent` becomes that
// key and `names` the path below it. `same` is set when the names lead to `parent` itself
// (HKEY_USERS or a classes key opened anew). `classes_path` is set for a classes key. Only an
// open that just reads passes over a classes side whose hive fails.
LSTATUS ResolveView(bool create, bool reading, KeyHandle* parent, NamePath* names, bool* same,
                    SharedPath* classes_path) {
    *same = false;
    switch (parent->view) {
        case View::kHive:
            return ERROR_SUCCESS;
        case View::kUsers: {
            if (names->empty()) {
                *same = true;
                return ERROR_SUCCESS;
            }
            RegistryHive hive = RegistryHive::kLocalMachine;
            if (!UsersSubkey(names->front(), &hive)) {
                // The users' hives are loaded, not created, below HKEY_USERS.
                return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
            }
            names->erase(names->begin());
            *parent = RootHandle(hive, parent->generation);
            return ERROR_SUCCESS;
        }
        case View::kClasses: {
            LSTATUS status = CheckClassesKey(*parent);
            if (status != ERROR_SUCCESS || names->empty()) {
                *same = true;
                return status;
            }
            auto full = std::make_shared<NamePath>(*parent->path);
            full->insert(full->end(), names->begin(), names->end());
            bool exists = false;
            RegistryHive hive = RegistryHive::kLocalMachine;
            status = LocateClassesKey(*full, reading, &exists, &hive);
            if (status != ERROR_SUCCESS) {
                return status;
            }
            if (!exists && !create) {
                return ERROR_FILE_NOT_FOUND;
            }
            *names = *full;
            *parent = RootHandle(hive, parent->generation);
            *classes_path = std::move(full);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_HANDLE;
}

// Opens or creates `subkey` below `parent` and hands out a new handle.
struct OpenRequest {
    HKEY parent;
    const WCHAR* subkey;
    REGSAM desired;
    bool create;
    const WCHAR* class_name;
    bool is_volatile;
};

// Walks `names` below `parent`, a key of one hive, creating what is missing when `creates`.
LSTATUS OpenBelow(const KeyHandle& parent, const NamePath& names, const OpenRequest& request,
                  const std::string& class_utf16, bool read_only, REGSAM access, KeyHandle* opened,
                  bool* created) {
    HiveLock lock;
    const bool creates = request.create && !read_only;
    LSTATUS status = Registry::Instance().Acquire(
        parent.hive, creates ? Registry::Use::kWrite : Registry::Use::kRead, &lock);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    Position end;
    Transaction txn(lock.hive(), creates);
    status = txn.status();
    int64_t start_id = 0;
    if (status == ERROR_SUCCESS) {
        // A key named by its path is made before anything is created below it.
        status = creates && !names.empty() ? KeyForWrite(lock.hive(), parent, &start_id)
                                           : CurrentKey(lock.hive(), parent, &start_id);
    }
    if (status == ERROR_SUCCESS) {
        status = Walk(lock.hive(), Position{start_id, parent.chain_depth}, names, creates,
                      class_utf16, request.is_volatile, &end, created);
        if (status == ERROR_FILE_NOT_FOUND && request.create && read_only) {
            status = ERROR_ACCESS_DENIED;  // creating is a write
        }
    }
    if (status == ERROR_SUCCESS) {
        status = txn.Commit();
    }
    Registry::Instance().Noted(parent.hive, status);
    if (status == ERROR_SUCCESS) {
        *opened = HandleAt(parent, end, access);
    }
    return status;
}

LSTATUS OpenKey(const OpenRequest& request, HKEY* result, DWORD* disposition) {
    KeyHandle parent;
    LSTATUS status = LookUpHandle(request.parent, &parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (parent.view == View::kHive && Registry::Instance().IsReadOnly(parent.hive) &&
        (GrantedAccess(request.desired, true) & kWriteRights) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    NamePath names;
    status = SplitKeyPath(request.subkey, &names);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    bool same = false;
    SharedPath classes_path;
    status = ResolveView(request.create, !request.create, &parent, &names, &same, &classes_path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const bool read_only =
        parent.view != View::kUsers && Registry::Instance().IsReadOnly(parent.hive);
    const REGSAM access = GrantedAccess(request.desired, read_only);
    if (read_only && (access & kWriteRights) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::string class_utf16 =
        request.class_name == nullptr ? std::string() : WideToUtf16Bytes(request.class_name);
    // The handle object is allocated before the hive changes, so that running out of memory
    // leaves nothing behind.
    if (ShouldInjectFault(FaultKind::kObjectCreation)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    HandleTable& table = HandleTable::Instance();
    // Released unless the handle is handed out, whatever way this function ends.
    struct Reservation {
        HandleTable& table;
        HKEY key;
        bool kept = false;
        ~Reservation() {
            if (!kept) {
                table.Erase(key);
            }
        }
    } reservation{table, table.Reserve()};

    KeyHandle opened = parent;
    opened.access = access;
    bool created = false;
    if (!same) {
        status =
            OpenBelow(parent, names, request, class_utf16, read_only, access, &opened, &created);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    if (classes_path != nullptr) {
        opened.view = View::kClasses;
        opened.path = std::move(classes_path);
    }
    table.Fill(reservation.key, opened);
    reservation.kept = true;
    *result = reservation.key;
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

// Deletes `names` below `parent`, a key of one hive (the key itself when there are none).
LSTATUS DeleteBelow(const KeyHandle& parent, const NamePath& names, bool whole_tree,
                    bool keep_key) {
    WriteScope scope;
    LSTATUS status = scope.Open(parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    Hive& hive = scope.hive();
    int64_t start = 0;
    status = CurrentKey(hive, parent, &start);
    Position target;
    bool created = false;
    if (status == ERROR_SUCCESS) {
        status = Walk(hive, Position{start, parent.chain_depth}, names, false, {}, false, &target,
                      &created);
    }
    if (status != ERROR_SUCCESS) {
        return scope.Finish(status);
    }
    if (target.id == 0) {
        // A BIOS path position, or a key named by path, that the hive lacks: nothing stored to
        // delete, and the key stays.
        return scope.Finish(keep_key ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    }
    if (!keep_key && target.id == kRootKeyId) {
        return scope.Finish(ERROR_ACCESS_DENIED);
    }
    if (!whole_tree) {
        KeyStats stats;
        status = hive.GetStats(target.id, &stats);
        if (status == ERROR_SUCCESS && stats.subkeys != 0) {
            status = ERROR_ACCESS_DENIED;
        }
        if (status != ERROR_SUCCESS) {
            return scope.Finish(status);
        }
    }
    return scope.Finish(hive.DeleteSubtree(target.id, !keep_key));
}

LSTATUS DeleteKey(HKEY parent_key, const WCHAR* subkey, bool whole_tree) {
    KeyHandle parent;
    LSTATUS status = LookUpHandle(parent_key, &parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (!whole_tree && subkey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (whole_tree && subkey == nullptr) {
        status = CheckAccess(parent, kDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    NamePath names;
    status = SplitKeyPath(subkey, &names);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const bool keep_key = whole_tree && subkey == nullptr;
    if (parent.view == View::kClasses && names.empty()) {
        // The classes root itself is no key to delete (its machine key stands for it).
        if (parent.key == kPathKey && !keep_key) {
            return ERROR_ACCESS_DENIED;
        }
        return DeleteBelow(ClassesSide(parent, parent.hive), names, whole_tree, keep_key);
    }
    if (parent.view == View::kUsers && names.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    bool same = false;
    SharedPath classes_path;
    status = ResolveView(false, false, &parent, &names, &same, &classes_path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return DeleteBelow(parent, names, whole_tree, keep_key);
}

// Reads a value through any handle: a classes key looks in the user's key, then the machine's.
LSTATUS ReadValue(const KeyHandle& handle, const StoredName& name, DWORD* type, std::string* data) {
    if (handle.view == View::kUsers) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (handle.view == View::kHive) {
        return ReadKey(handle, [&](ReadScope& scope) {
            return GetValueWithOverlay(scope, handle, name, type, data);
        });
    }
    LSTATUS skipped = ERROR_FILE_NOT_FOUND;
    for (RegistryHive side : kClassesOrder) {
        const KeyHandle view = ClassesSide(handle, side);
        const LSTATUS status = ReadKey(view, [&](ReadScope& scope) {
            return GetValueWithOverlay(scope, view, name, type, data);
        });
        if (PassedOver(handle, side, status)) {
            skipped = skipped == ERROR_FILE_NOT_FOUND ? status : skipped;
        } else if (status != ERROR_FILE_NOT_FOUND) {
            return status;
        }
    }
    return skipped;
}

// The index-th entry of a list read whole; ERROR_NO_MORE_ITEMS past its end.
template <class T>
LSTATUS EntryAt(std::vector<T>* list, DWORD index, T* entry) {
    if (index >= list->size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    *entry = std::move((*list)[index]);
    return ERROR_SUCCESS;
}

LSTATUS SubkeyOf(const KeyHandle& handle, DWORD index, SubkeyRecord* record) {
    if (handle.view == View::kHive) {
        return ReadKey(handle,
                       [&](ReadScope& scope) { return SubkeyAt(scope, handle, index, record); });
    }
    if (handle.view == View::kUsers) {
        const std::vector<std::wstring> names = UsersSubkeys();
        if (index >= names.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        *record = SubkeyRecord{WideToUtf16Bytes(names[index]), {}, 0};
        return ERROR_SUCCESS;
    }
    std::vector<SubkeyRecord> subkeys;
    const LSTATUS status = MergedSubkeys(handle, &subkeys);
    return status == ERROR_SUCCESS ? EntryAt(&subkeys, index, record) : status;
}

LSTATUS ValueOf(const KeyHandle& handle, DWORD index, ValueRecord* record) {
    if (handle.view == View::kHive) {
        return ReadKey(handle, [&](ReadScope& scope) {
            return ValueAtWithOverlay(scope, handle, index, record);
        });
    }
    std::vector<ValueRecord> values;  // HKEY_USERS has none
    const LSTATUS status =
        handle.view == View::kClasses ? MergedValues(handle, &values) : ERROR_SUCCESS;
    return status == ERROR_SUCCESS ? EntryAt(&values, index, record) : status;
}

// Counts and bounds of a merged classes key, from both sides' entries.
LSTATUS MergedStats(const KeyHandle& handle, KeyStats* stats) {
    std::vector<SubkeyRecord> subkeys;
    std::vector<ValueRecord> values;
    LSTATUS status = MergedSubkeys(handle, &subkeys);
    if (status == ERROR_SUCCESS) {
        status = MergedValues(handle, &values);
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *stats = KeyStats{};
    stats->subkeys = static_cast<DWORD>(subkeys.size());
    for (const SubkeyRecord& subkey : subkeys) {
        stats->max_subkey_units =
            std::max(stats->max_subkey_units, static_cast<DWORD>(subkey.name_utf16.size() / 2));
        stats->max_class_units =
            std::max(stats->max_class_units, static_cast<DWORD>(subkey.class_utf16.size() / 2));
    }
    stats->values = static_cast<DWORD>(values.size());
    for (const ValueRecord& value : values) {
        stats->max_value_name_units =
            std::max(stats->max_value_name_units, static_cast<DWORD>(value.name_utf16.size() / 2));
        const size_t bytes =
            IsStringType(value.type) ? value.data.size() / 2 * sizeof(WCHAR) : value.data.size();
        stats->max_value_bytes = std::max(stats->max_value_bytes, static_cast<DWORD>(bytes));
    }
    return ERROR_SUCCESS;
}

// The counts of a key and its own record (class, last write time).
LSTATUS InfoOf(const KeyHandle& handle, KeyStats* stats, KeyRecord* record) {
    if (handle.view == View::kUsers) {
        *stats = KeyStats{};
        for (const std::wstring& name : UsersSubkeys()) {
            ++stats->subkeys;
            stats->max_subkey_units =
                std::max(stats->max_subkey_units, static_cast<DWORD>(name.size()));
        }
        return ERROR_SUCCESS;
    }
    const bool classes = handle.view == View::kClasses;
    const KeyHandle own = classes ? ClassesSide(handle, handle.hive) : handle;
    LSTATUS status = ReadKey(own, [&](ReadScope& scope) {
        LSTATUS read = classes ? ERROR_SUCCESS : StatsWithOverlay(scope, own, stats);
        if (read == ERROR_SUCCESS && scope.key() != 0) {
            read = scope.hive().GetKey(scope.key(), record);
        }
        return read;
    });
    if (status == ERROR_SUCCESS && classes) {
        status = MergedStats(handle, stats);
    }
    return status;
}

void SetFileTime(int64_t value, FILETIME* out) {
    if (out != nullptr) {
        out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
        out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
    }
}

}  // namespace
}  // namespace hvx::registry

using hvx::RegistryHive;
using namespace hvx::registry;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    return Guarded([&]() -> LSTATUS {
        if (phkResult == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        *phkResult = nullptr;
        return OpenKey({hKey, lpSubKey, samDesired, false, nullptr, false}, phkResult, nullptr);
    });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    return Guarded([&]() -> LSTATUS {
        if (phkResult == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        *phkResult = nullptr;
        if ((dwOptions & REG_OPTION_CREATE_LINK) != 0) {
            return ERROR_NOT_SUPPORTED;
        }
        const bool is_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
        return OpenKey({hKey, lpSubKey, samDesired, true, lpClass, is_volatile}, phkResult,
                       lpdwDisposition);
    });
}

LSTATUS RegCloseKey(HKEY hKey) {
    return Guarded([&]() -> LSTATUS {
        if (IsPredefined(hKey)) {
            return ERROR_SUCCESS;
        }
        return HandleTable::Instance().Erase(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status =
            UseKey(hKey, lpReserved == nullptr && (lpData == nullptr || lpcbData != nullptr),
                   KEY_QUERY_VALUE, &handle);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        const StoredName name = ValueName(lpValueName);
        DWORD type = 0;
        std::string data;
        status = ReadValue(handle, name, &type, &data);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        return CopyData(type, FromStored(type, std::move(data)), lpType, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status = UseKey(hKey, true, KEY_SET_VALUE, &handle);
        if (status == ERROR_SUCCESS) {
            status = WriteTarget(handle, &handle);
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (lpData == nullptr && cbData != 0) {
            return ERROR_NOACCESS;
        }
        const StoredName name = ValueName(lpValueName);
        if (name.units() > kMaxValueNameUnits) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::string data = ToStored(dwType, lpData, cbData);
        return WriteKey(handle, KeyForWrite, [&](Hive& hive, int64_t key) {
            return hive.SetValue(key, name, dwType, data);
        });
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status = UseKey(hKey, true, KEY_SET_VALUE, &handle);
        if (status == ERROR_SUCCESS) {
            status = WriteTarget(handle, &handle);
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        const StoredName name = ValueName(lpValueName);
        return WriteKey(handle, CurrentKey, [&](Hive& hive, int64_t key) {
            return key == 0 ? ERROR_FILE_NOT_FOUND : hive.DeleteValue(key, name.folded);
        });
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&] { return DeleteKey(hKey, lpSubKey, false); });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
    return Guarded([&] { return DeleteKey(hKey, lpSubKey, false); });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&] { return DeleteKey(hKey, lpSubKey, true); });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status =
            UseKey(hKey,
                   lpName != nullptr && lpcchName != nullptr && lpReserved == nullptr &&
                       (lpClass == nullptr || lpcchClass != nullptr),
                   KEY_ENUMERATE_SUB_KEYS, &handle);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        SubkeyRecord record;
        status = SubkeyOf(handle, dwIndex, &record);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        const std::wstring name = NameFromStored(record.name_utf16);
        const std::wstring class_name = NameFromStored(record.class_utf16);
        if (name.size() + 1 > *lpcchName ||
            (lpClass != nullptr && class_name.size() + 1 > *lpcchClass)) {
            return ERROR_MORE_DATA;
        }
        CopyName(name, lpName, lpcchName);
        if (lpClass != nullptr) {
            CopyName(class_name, lpClass, lpcchClass);
        }
        SetFileTime(record.last_write, lpftLastWriteTime);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status =
            UseKey(hKey,
                   lpValueName != nullptr && lpcchValueName != nullptr && lpReserved == nullptr &&
                       (lpData == nullptr || lpcbData != nullptr),
                   KEY_QUERY_VALUE, &handle);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        ValueRecord record;
        status = ValueOf(handle, dwIndex, &record);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        status = CopyName(NameFromStored(record.name_utf16), lpValueName, lpcchValueName);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        return CopyData(record.type, FromStored(record.type, std::move(record.data)), lpType,
                        lpData, lpcbData);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        KeyHandle handle;
        LSTATUS status =
            UseKey(hKey, lpReserved == nullptr && (lpClass == nullptr || lpcchClass != nullptr),
                   KEY_QUERY_VALUE, &handle);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        KeyStats stats;
        KeyRecord record;
        status = InfoOf(handle, &stats, &record);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (lpcchClass != nullptr) {
            const std::wstring class_name = NameFromStored(record.class_utf16);
            if (lpClass != nullptr) {
                status = CopyName(class_name, lpClass, lpcchClass);
                if (status != ERROR_SUCCESS) {
                    *lpcchClass = static_cast<DWORD>(class_name.size());
                    return status;
                }
            } else {
                *lpcchClass = static_cast<DWORD>(class_name.size());
            }
        }
        const std::pair<LPDWORD, DWORD> outputs[] = {
            {lpcSubKeys, stats.subkeys},
            {lpcbMaxSubKeyLen, stats.max_subkey_units},
            {lpcbMaxClassLen, stats.max_class_units},
            {lpcValues, stats.values},
            {lpcbMaxValueNameLen, stats.max_value_name_units},
            {lpcbMaxValueLen, stats.max_value_bytes},
            {lpcbSecurityDescriptor, 0},
        };
        for (const auto& [out, value] : outputs) {
            if (out != nullptr) {
                *out = value;
            }
        }
        SetFileTime(record.last_write, lpftLastWriteTime);
        return ERROR_SUCCESS;
    });
}

}  // extern "C"

namespace hvx {

namespace {
// The hives that a root's transaction takes, in the order they are locked; 0 for no root.
int HivesOfRoot(HKEY root, RegistryHive (&hives)[2]) {
    if (registry::PredefinedHive(root, &hives[0])) {
        return 1;
    }
    if (root == HKEY_CURRENT_CONFIG) {
        hives[0] = RegistryHive::kLocalMachine;
        return 1;
    }
    if (root == HKEY_CLASSES_ROOT) {
        hives[0] = RegistryHive::kLocalMachine;
        hives[1] = RegistryHive::kCurrentUser;
        return 2;
    }
    if (root == HKEY_USERS) {
        hives[0] = RegistryHive::kCurrentUser;
        hives[1] = RegistryHive::kUsersDefault;
        return 2;
    }
    return 0;
}
}  // namespace

LSTATUS BeginRegistryTransaction(HKEY root) noexcept {
    return registry::Guarded([&]() -> LSTATUS {
        RegistryHive hives[2];
        const int count = HivesOfRoot(root, hives);
        if (count == 0) {
            return ERROR_INVALID_HANDLE;
        }
        registry::Registry& registry = registry::Registry::Instance();
        for (int i = 0; i < count; ++i) {
            const LSTATUS status = registry.BeginBatch(hives[i]);
            if (status != ERROR_SUCCESS) {
                for (int begun = i - 1; begun >= 0; --begun) {
                    registry.EndBatch(hives[begun], false);
                }
                return status;
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS EndRegistryTransaction(HKEY root, bool commit) noexcept {
    return registry::Guarded([&]() -> LSTATUS {
        RegistryHive hives[2];
        const int count = HivesOfRoot(root, hives);
        if (count == 0) {
            return ERROR_INVALID_HANDLE;
        }
        // Once a hive fails to commit, the others roll back.
        LSTATUS result = ERROR_SUCCESS;
        for (int i = count - 1; i >= 0; --i) {
            const LSTATUS status = registry::Registry::Instance().EndBatch(
                hives[i], commit && result == ERROR_SUCCESS);
            if (result == ERROR_SUCCESS) {
                result = status;
            }
        }
        return result;
    });
}

}  // namespace hvx
