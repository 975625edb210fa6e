#include "registry_io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "hvx/registry.h"
#include "hvx/text.h"

namespace hvxreg {
namespace {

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
    static std::wstring Id(const KeyPath& path) {
        return (path.root == Root::kLocalMachine ? L"M" : L"U") + path.subkey;
    }
    std::map<std::wstring, HKEY> keys_;
};

LSTATUS Apply(const RegOperation& op, KeyCache* keys) {
    HKEY key = nullptr;
    LSTATUS status = ERROR_SUCCESS;
    switch (op.kind) {
        case RegOperation::Kind::kCreateKey:
            return keys->Get(op.key, true, &key);
        case RegOperation::Kind::kDeleteKey:
            keys->Clear();
            status = RegDeleteTreeW(RootKey(op.key.root), op.key.subkey.c_str());
            return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
        case RegOperation::Kind::kSetValue:
            status = keys->Get(op.key, true, &key);
            return status == ERROR_SUCCESS ? WriteValue(key, op.value) : status;
        case RegOperation::Kind::kDeleteValue:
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
    return root == Root::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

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

LSTATUS ReadValues(HKEY key, std::vector<RegValue>* values) {
    values->clear();
    std::vector<WCHAR> name;
    std::string data;
    for (DWORD index = 0;;) {
        DWORD max_name = 0;
        DWORD max_data = 0;
        LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, &max_name, &max_data, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        name.resize(max_name + 1);
        data.resize(std::max<DWORD>(max_data, 1));
        for (;; ++index) {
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
            data.resize(size);
            *value = RegValue{name, type, ToHiveForm(type, data)};
        }
        return status;
    }
}

LSTATUS WriteValue(HKEY key, const RegValue& value) {
    const std::string data = FromHiveForm(value.type, value.data);
    return RegSetValueExW(key, value.name.c_str(), 0, value.type,
                          reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

bool WalkTree(const KeyPath& top, const std::function<bool(const KeyVisit&, std::string*)>& visit,
              std::string* reason) {
    std::vector<KeyPath> pending{top};
    while (!pending.empty()) {
        KeyVisit visiting{std::move(pending.back()), {}};
        pending.pop_back();
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(RootKey(visiting.path.root), visiting.path.subkey.c_str(), 0,
                                       KEY_READ, &key);
        std::vector<std::wstring> subkeys;
        if (status == ERROR_SUCCESS) {
            status = ReadValues(key, &visiting.values);
            if (status == ERROR_SUCCESS) {
                status = ReadSubkeyNames(key, &subkeys);
            }
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS) {
            *reason = "cannot read " + hvx::WideToUtf8(visiting.path.ToString()) + ": " +
                      StatusText(status);
            return false;
        }
        if (!visit(visiting, reason)) {
            return false;
        }
        for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) {
            KeyPath child = visiting.path;
            child.subkey += (child.subkey.empty() ? L"" : L"\\") + *it;
            pending.push_back(std::move(child));
        }
    }
    return true;
}

bool ApplyOperations(const std::vector<RegOperation>& operations, int* line, std::string* reason) {
    // One transaction per hive that the operations touch, begun before any write.
    constexpr Root kRoots[] = {Root::kLocalMachine, Root::kCurrentUser};
    std::vector<std::unique_ptr<hvx::RegistryTransaction>> transactions;
    for (Root root : kRoots) {
        const auto first =
            std::find_if(operations.begin(), operations.end(),
                         [&](const RegOperation& op) { return op.key.root == root; });
        if (first == operations.end()) {
            continue;
        }
        auto txn = std::make_unique<hvx::RegistryTransaction>(RootKey(root));
        if (txn->status() != ERROR_SUCCESS) {
            *line = first->line;
            *reason = "cannot write to " + hvx::WideToUtf8(KeyPath{root, {}}.ToString()) + ": " +
                      StatusText(txn->status());
            return false;
        }
        transactions.push_back(std::move(txn));
    }
    {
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
