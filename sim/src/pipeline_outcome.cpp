// What a session left behind in the registry and the camera: the device store's values and
// the policy outcome (see hvxsim/pipeline.h).
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "hvxsim/pipeline.h"

namespace hvx::sim {
namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The registry's order of names: case does not count.
bool NameBefore(const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
}

// Reads one key's values, then its subkeys, each in name order: the platform enumerates in
// an order of its own (Windows documents none; Wine sorts, the layer keeps the order of
// creation), and a report must not depend on it.
LSTATUS ReadKey(HKEY root, const std::wstring& path, std::vector<RegistryValue>* out) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<RegistryValue> values;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};
        DWORD name_length = 256;
        DWORD type = 0;
        DWORD size = 0;
        status = RegEnumValueW(key, index, name, &name_length, nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            break;
        }
        RegistryValue value{path, name, type, std::vector<uint8_t>(size)};
        status = RegQueryValueExW(key, name, nullptr, &type, value.data.data(), &size);
        if (status == ERROR_SUCCESS) {
            value.data.resize(size);
            values.push_back(std::move(value));
        }
    }
    std::sort(values.begin(), values.end(), [](const RegistryValue& a, const RegistryValue& b) {
        return NameBefore(a.name, b.name);
    });
    out->insert(out->end(), std::make_move_iterator(values.begin()),
                std::make_move_iterator(values.end()));
    std::vector<std::wstring> subkeys;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};
        DWORD name_length = 256;
        if (RegEnumKeyExW(key, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        subkeys.push_back(name);
    }
    RegCloseKey(key);
    std::sort(subkeys.begin(), subkeys.end(), NameBefore);
    for (const std::wstring& subkey : subkeys) {
        status = ReadKey(root, path + L"\\" + subkey, out);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

std::optional<uint32_t> LastWrite(const Camera& camera, const GUID& unit, uint32_t control) {
    const std::vector<std::vector<uint8_t>> writes = camera.ControlWrites(unit, control);
    if (writes.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, writes.back().data(), std::min<size_t>(writes.back().size(), 4));
    return value;
}

bool SameName(const std::wstring& a, const wchar_t* b) {
    const std::wstring other(b);
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

std::optional<uint32_t> StoreWord(const std::vector<RegistryValue>& store, const wchar_t* name) {
    for (const RegistryValue& value : store) {
        if (SameName(value.name, name) && value.type == REG_DWORD && value.data.size() == 4) {
            uint32_t word = 0;
            std::memcpy(&word, value.data.data(), 4);
            return word;
        }
    }
    return std::nullopt;
}

}  // namespace

LSTATUS ReadRegistryTree(HKEY root, const std::wstring& path, std::vector<RegistryValue>* out) {
    if (out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    out->clear();
    try {
        return ReadKey(root, path, out);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

PolicyOutcome ReadPolicyOutcome(const Camera& camera, const std::vector<RegistryValue>& store,
                                const SessionReport& report) {
    PolicyOutcome outcome;
    outcome.tsp_mode = LastWrite(camera, kExtendedUnit, 25);
    outcome.shutter_value = LastWrite(camera, kOemShutterUnit, 2);
    outcome.privacy_status = StoreWord(store, L"PrivacyStatus");
    outcome.privacy_mode = StoreWord(store, L"PrivacyMode");
    outcome.privacy_state = StoreWord(store, L"PrivacyState");
    for (const SentRequest& sent : report.requests) {
        if (sent.what == "privacy get") {
            outcome.privacy_hidden = sent.status == kNotFound;
        }
    }
    return outcome;
}

}  // namespace hvx::sim
