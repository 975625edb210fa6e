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
#include "hvxsim/status_names.h"

namespace hvx::sim {
namespace {

// Turns a session's traces into values a report can print or compare. ReadRegistryTree flattens a
// registry key into a list, and ReadPolicyOutcome looks values up in such a list by name, so the
// tree has to be read first. The readers of the camera's log walk its entries in order and let a
// later match replace an earlier one. FindSilentStreams needs neither source and works from the
// session report alone. No state is kept between calls.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The registry's order of names: case does not count.
bool NameBefore(const std::wstring& a, const std::wstring& b) {
    // Folding to upper case decides where punctuation falls: "ab" sorts before "a_" because 'B'
    // (66) is below '_' (95), while lower case would reverse them. Names that differ only in case
    // count as equal here.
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
        // In and out parameter: it goes in as the buffer's capacity with the terminator and comes
        // back as the name's length, so it has to be set again on every pass.
        DWORD name_length = 256;
        DWORD type = 0;
        DWORD size = 0;
        // Asks for the name, type and data size only; the data is fetched below, once a buffer of
        // that size exists. Running out of values also ends the loop through a status other than
        // ERROR_SUCCESS.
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
    // Sorts this key's values before they join the output, so they stay together and ahead of
    // those from its subkeys.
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
    // Subkeys are reopened from the root by their full path, so this handle can go before the
    // recursion and a deep tree does not hold one open per level.
    RegCloseKey(key);
    std::sort(subkeys.begin(), subkeys.end(), NameBefore);
    for (const std::wstring& subkey : subkeys) {
        // The first subkey that cannot be read ends the whole walk with its status; values
        // gathered up to then stay in the output.
        status = ReadKey(root, path + L"\\" + subkey, out);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// The last SET of an extension-unit control: the value it carried and the camera's answer.
struct LastSet {
    uint32_t value = 0;
    HRESULT status = S_OK;
};

// Refused writes count too, so a caller must look at the status before taking the value as in
// force. Empty when the control was never written.
std::optional<LastSet> LastWrite(const std::vector<LogEntry>& log, const GUID& unit,
                                 uint32_t control) {
    std::optional<LastSet> last;
    for (const LogEntry& entry : log) {
        if (entry.kind == RequestKind::kPropertySet && entry.set == unit && entry.id == control) {
            LastSet set;
            // Copies four bytes at most. A shorter payload fills the low bytes and leaves the rest
            // zero, so the single byte 02 reads as 2.
            std::memcpy(&set.value, entry.data_in.data(),
                        std::min<size_t>(entry.data_in.size(), 4));
            set.status = entry.status;
            last = set;
        }
    }
    return last;
}

// Low byte first: 34 12 gives 0x1234. The caller must make sure that offset + 1 is within the
// bytes.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

bool SameName(const std::wstring& a, const wchar_t* b) {
    const std::wstring other(b);
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Looks at the name and ignores the path, so the first fitting value in list order wins. One with
// the right name but another type or size is passed over and the search goes on.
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

// Earlier contents of the list are dropped even if the key then fails to open. After an error the
// list may hold part of the tree.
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
    const std::vector<LogEntry> log = camera.Log();
    if (const std::optional<LastSet> tsp = LastWrite(log, kExtendedUnit, 25)) {
        outcome.tsp_mode = tsp->value;
        outcome.tsp_status = tsp->status;
    }
    if (const std::optional<LastSet> shutter = LastWrite(log, kOemShutterUnit, 2)) {
        outcome.shutter_value = shutter->value;
        outcome.shutter_status = shutter->status;
    }
    outcome.privacy_status = StoreWord(store, L"PrivacyStatus");
    outcome.privacy_mode = StoreWord(store, L"PrivacyMode");
    outcome.privacy_state = StoreWord(store, L"PrivacyState");
    // With several such requests the last one decides; any status but kNotFound, success included,
    // sets the flag to false.
    for (const SentRequest& sent : report.requests) {
        if (sent.what == "privacy get") {
            outcome.privacy_hidden = sent.status == kNotFound;
        }
    }
    return outcome;
}

// A query is the record for status offset 0, its answer, the record for offset 10 and its
// answer; a restore record or any failed step ends it without answers.
std::optional<FirmwareAnswers> ReadFirmwareAnswers(const std::vector<LogEntry>& log) {
    constexpr uint32_t kCommandControl = 10;
    constexpr uint32_t kDataControl = 11;
    std::optional<FirmwareAnswers> learned;
    std::optional<std::vector<uint8_t>> ids;  // the answer for offset 0 of this query
    // -1 means that no accepted record is pending, so an answer read then belongs to no offset.
    int32_t address = -1;                     // of the last record the camera accepted
    bool failed = false;
    for (const LogEntry& entry : log) {
        if (entry.set != kVendorCommandUnit) {
            continue;
        }
        if (entry.kind == RequestKind::kPropertySet && entry.id == kCommandControl) {
            const std::vector<uint8_t>& record = entry.data_in;
            if (record.size() < 4 || record[0] != 0x00 || record[1] != 0xCD) {
                ids.reset();  // the restore record, or a command the module does not send
                address = -1;
                failed = true;
                continue;
            }
            // The record 00 CD 0A 00 gives offset 10.
            const uint16_t offset = Word(record, 2);
            // Only a record for offset 0 clears an earlier failure, so a query that broke halfway
            // cannot be completed by a later record for offset 10.
            if (offset == 0) {  // a new query
                ids.reset();
                failed = false;
            }
            address = SUCCEEDED(entry.status) ? offset : -1;
            failed = failed || FAILED(entry.status);
        } else if (entry.kind == RequestKind::kPropertyGet && entry.id == kDataControl) {
            // Both words of an answer are read below, hence the minimum of four bytes.
            if (FAILED(entry.status) || address < 0 || entry.data_out.size() < 4) {
                failed = true;
                continue;
            }
            if (address == 0) {
                ids = entry.data_out;
            } else if (address == 10 && ids && !failed) {
                // Answers 01 00 02 00 for offset 0 and 03 00 04 00 for offset 10 give {1, 2, 3,
                // 4}. A later query that fails leaves this result in place.
                learned = FirmwareAnswers{Word(*ids, 0), Word(*ids, 2), Word(entry.data_out, 0),
                                          Word(entry.data_out, 2)};
            }
        }
    }
    return learned;
}

const char* StreamStateName(DeviceStreamState state) {
    switch (state) {
        case DeviceStreamState_Stop:
            return "Stop";
        case DeviceStreamState_Pause:
            return "Pause";
        case DeviceStreamState_Run:
            return "Run";
        case DeviceStreamState_Disabled:
            return "Disabled";
    }
    return "?";
}

// The tests follow a frame's way from the camera through the transform, so the reason names the
// earliest stage that explains the silence. Reordering them would report a consequence instead of
// its cause.
std::vector<SilentStream> FindSilentStreams(const SessionReport& report) {
    std::vector<SilentStream> silent;
    // An empty list therefore does not prove that every stream delivered: a session with a failed
    // step gives one as well.
    if (!report.failed_step.empty()) {
        return silent;
    }
    for (const StreamReport& s : report.streams) {
        // Only a stream with an output and a format can be called silent, and a single received
        // frame clears it. The dereference of output_id further down relies on this test.
        if (!s.output_id || !s.has_format || s.received > 0) {
            continue;
        }
        std::string reason;
        if (FAILED(s.source_refusal)) {
            reason = "the camera refused to start its stream (input " + std::to_string(s.input_id) +
                     ") with " + StatusText(s.source_refusal);
        } else if (s.source_state != DeviceStreamState_Run) {
            reason = "the camera's stream (input " + std::to_string(s.input_id) +
                     ") was in state " + StreamStateName(s.source_state) + ", not Run";
        } else if (s.delivered == 0) {
            reason =
                "the camera had no frame for any of the " + std::to_string(s.missed) + " asked";
        } else if (FAILED(s.first_input_error)) {
            reason = "ProcessInput failed with " + StatusText(s.first_input_error);
        } else if (s.output_state != DeviceStreamState_Run) {
            reason = std::string("the transform's output stream was in state ") +
                     StreamStateName(s.output_state) + ", not Run";
        } else {
            reason = "none of the " + std::to_string(s.delivered) +
                     " frames delivered came out of the transform";
        }
        silent.push_back({s.input_id, *s.output_id, std::move(reason)});
    }
    return silent;
}

}  // namespace hvx::sim
