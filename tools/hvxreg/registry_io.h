// What hvxreg does with the registry itself: reading a key's values and subkeys, writing
// values, exporting a tree to .reg text and applying parsed .reg operations as a whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "regfile.h"
#include "winreg.h"

namespace hvxreg {

HKEY RootKey(Root root);
// Whether the layer keeps the root's hive (it answers ERROR_INVALID_HANDLE for one it has not).
bool RootAvailable(Root root);
// Says that the layer does not keep the root, for messages.
std::string RootUnavailableText(Root root);

// "not found (error 2)" and the like, for messages.
std::string StatusText(LSTATUS status);

// Caller bytes (string types as WCHAR) <-> the hive's form (string types as UTF-16LE).
std::string ToHiveForm(DWORD type, const std::string& caller_bytes);
std::string FromHiveForm(DWORD type, const std::string& hive_bytes);

// The values of `key` in enumeration order, data in the hive's form.
LSTATUS ReadValues(HKEY key, std::vector<RegValue>* values);
// The names of the subkeys of `key` in enumeration order.
LSTATUS ReadSubkeyNames(HKEY key, std::vector<std::wstring>* names);
// One value; ERROR_FILE_NOT_FOUND when missing.
LSTATUS ReadValue(HKEY key, const std::wstring& name, RegValue* value);
LSTATUS WriteValue(HKEY key, const RegValue& value);

// Visits `top` and every key below it, parents before children, subkeys in enumeration order,
// one key at a time: the visit sees the key's path and values, which are gone once it returns.
// Fails with a reason when a key cannot be read, or when the visitor returns false with one.
struct KeyVisit {
    KeyPath path;
    std::vector<RegValue> values;
};
bool WalkTree(const KeyPath& top, const std::function<bool(const KeyVisit&, std::string*)>& visit,
              std::string* reason);

// Applies parsed .reg operations in one transaction per hive: all of them or none. On failure
// `line` is the line of the operation that failed.
bool ApplyOperations(const std::vector<RegOperation>& operations, int* line, std::string* reason);

}  // namespace hvxreg
