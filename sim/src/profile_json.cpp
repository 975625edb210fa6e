// Reads profiles from JSON: every field is checked for its type and range, unknown fields are
// refused (they are usually typos), and a refusal names the file, the field and the reason.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "hvx/guids.h"
#include "hvx/text.h"
#include "hvxsim/profile.h"
#include "profile_check.h"

namespace hvx::sim {
namespace {

using nlohmann::json;

// Builds paths such as "camera.streams[0].types[2]", matching those of the checks in profile.cpp.
std::string Indexed(const std::string& base, size_t index) {
    return base + "[" + std::to_string(index) + "]";
}

// Returns 0 to 15, or -1 for a character that is not a hex digit. ParseIntegerText also uses it
// for decimal text and compares the result with the base.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
bool ParseGuid(std::string_view text, GUID* out) {
    // Braces count only as a pair: 38 characters with both, or 36 without. Other lengths fail the
    // next test, which also makes the fixed indexes below valid.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return false;
    }
    uint8_t bytes[16];
    size_t n = 0;
    // Each pass consumes two digits, one through the ++i at its end. The groups have 8, 4, 4, 4
    // and 12 digits, all even, so a pair does not straddle a dash and i + 1 stays inside the text.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            continue;
        }
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[n++] = static_cast<uint8_t>(high << 4 | low);
        ++i;
    }
    // The first three fields are numbers written with the high digits first, so they are put
    // together by shifts and do not depend on the machine's byte order. Data4 is a plain byte
    // array and is copied as it stands. *out is written only once the whole text has been
    // accepted.
    out->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    out->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out->Data4, bytes + 8, 8);
    return true;
}

// Walks one JSON document, recording the first refusal.
class Reader {
  public:
    explicit Reader(ProfileError* error) : error_(error) {}

    // Returns false so that a caller can refuse in one statement, "return Fail(...)". Callers pass
    // that false straight up, which keeps the first refusal from being overwritten by a later one.
    bool Fail(const std::string& field, const std::string& reason) {
        ProfileFail(error_, field, reason);
        return false;
    }

    // Refuses a non-object and any key not in `allowed`.
    bool Object(const json& j, const std::string& field,
                std::initializer_list<const char*> allowed) {
        if (!j.is_object()) {
            return Fail(field, "expected an object");
        }
        // Unknown keys are refused before any value is read, so a misspelt optional field cannot
        // silently leave its default in place.
        for (const auto& item : j.items()) {
            const bool known = std::any_of(allowed.begin(), allowed.end(),
                                           [&](const char* key) { return item.key() == key; });
            if (!known) {
                return Fail(Join(field, item.key()), "unknown field");
            }
        }
        return true;
    }

    // At the top level the field is empty and the key stands alone: "camera", but "camera.usb" one
    // level down.
    static std::string Join(const std::string& field, const std::string& key) {
        return field.empty() ? key : field + "." + key;
    }

    // A whole number, written as a JSON number or as a "0x..." / decimal string.
    bool Integer(const json& j, const std::string& field, int64_t min, int64_t max, int64_t* out) {
        int64_t value = 0;
        // This test comes before is_number_integer, which is also true for unsigned numbers.
        // Anything above INT64_MAX is refused here, since the cast to int64_t would turn it
        // negative and the range message would show a wrong number.
        if (j.is_number_unsigned()) {
            const uint64_t u = j.get<uint64_t>();
            if (u > static_cast<uint64_t>(INT64_MAX)) {
                return Fail(field, "number out of range");
            }
            value = static_cast<int64_t>(u);
        } else if (j.is_number_integer()) {
            value = j.get<int64_t>();
        } else if (j.is_string()) {
            if (!ParseIntegerText(j.get<std::string>(), &value)) {
                return Fail(field, "expected a whole number (decimal or 0x hex), got \"" +
                                       j.get<std::string>() + "\"");
            }
        } else {
            // Fractions end up here too: 30.0 is a floating-point number to the JSON library, so
            // it is not taken as 30.
            return Fail(field, "expected a whole number");
        }
        // Both ends are included. *out is not touched on a refusal, so a field keeps its former
        // value.
        if (value < min || value > max) {
            return Fail(field, std::to_string(value) + " is outside " + std::to_string(min) + ".." +
                                   std::to_string(max));
        }
        *out = value;
        return true;
    }

    // The caller must pass a range that fits T, because the cast does no check of its own. 1 to
    // 4096 for a 32-bit length is fine.
    template <class T>
    bool Number(const json& j, const std::string& field, int64_t min, int64_t max, T* out) {
        int64_t value = 0;
        if (!Integer(j, field, min, max, &value)) {
            return false;
        }
        *out = static_cast<T>(value);
        return true;
    }

    // Takes the upper limit from the type of the target: a uint8_t accepts 0 to 255 and a uint16_t
    // 0 to 65535. T must be at most 32 bits wide, or 63 value bits, for its maximum to fit the
    // int64_t limit.
    template <class T>
    bool Unsigned(const json& j, const std::string& field, T* out) {
        return Number(j, field, 0, static_cast<int64_t>(std::numeric_limits<T>::max()), out);
    }

    bool Bool(const json& j, const std::string& field, bool* out) {
        if (!j.is_boolean()) {
            return Fail(field, "expected true or false");
        }
        *out = j.get<bool>();
        return true;
    }

    bool String(const json& j, const std::string& field, std::string* out) {
        if (!j.is_string()) {
            return Fail(field, "expected a string");
        }
        *out = j.get<std::string>();
        return true;
    }

    // Goes through String first, so a value of the wrong type gives the same refusal as for narrow
    // text.
    bool WideString(const json& j, const std::string& field, std::wstring* out) {
        std::string text;
        if (!String(j, field, &text)) {
            return false;
        }
        *out = hvx::Utf8ToWide(text);
        return true;
    }

    bool Guid(const json& j, const std::string& field, GUID* out) {
        std::string text;
        if (!String(j, field, &text)) {
            return false;
        }
        if (!ParseGuid(text, out)) {
            return Fail(field,
                        "expected a GUID such as {7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57}, "
                        "got \"" +
                            text + "\"");
        }
        return true;
    }

    // Hex bytes: "09 00 01" or "090001".
    bool Bytes(const json& j, const std::string& field, std::vector<uint8_t>* out) {
        std::string text;
        if (!String(j, field, &text)) {
            return false;
        }
        std::vector<uint8_t> bytes;
        std::string digits;
        // Spaces are dropped before pairing and need not fall between bytes: "09 00 01" and "0900
        // 01" both become 090001 and then the bytes 09, 00, 01. Tabs and other separators are
        // refused.
        for (char c : text) {
            if (c == ' ') {
                continue;
            }
            if (HexDigit(c) < 0) {
                return Fail(field, "expected hex bytes such as \"09 00 01\"");
            }
            digits += c;
        }
        // Without this test the last pass of the loop below would pair a digit with the end of the
        // string.
        if (digits.size() % 2 != 0) {
            return Fail(field, "an odd number of hex digits");
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            bytes.push_back(
                static_cast<uint8_t>(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
        }
        *out = std::move(bytes);
        return true;
    }

    // A failure status: "0x8007001F" or a number (negative numbers are taken as 32 bits).
    bool Status(const json& j, const std::string& field, HRESULT* out) {
        int64_t value = 0;
        // The range joins the signed and the unsigned way of writing 32 bits. 0x8007001F is
        // 2147942431 as unsigned and -2147024865 as signed; both are accepted and give the same
        // HRESULT.
        if (!Integer(j, field, INT32_MIN, UINT32_MAX, &value)) {
            return false;
        }
        *out = static_cast<HRESULT>(static_cast<uint32_t>(value));
        return true;
    }

  private:
    // Accepts an optional minus, an optional 0x or 0X, and then digits to the end of the text;
    // spaces and a plus sign are refused. "0x1F3C" runs through 1, 31 and 499 to 7996, and "-0x10"
    // gives -16.
    static bool ParseIntegerText(const std::string& text, int64_t* out) {
        if (text.empty()) {
            return false;
        }
        size_t pos = 0;
        bool negative = false;
        if (text[0] == '-') {
            negative = true;
            pos = 1;
        }
        int base = 10;
        if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
            base = 16;
            pos += 2;
        }
        // Catches text with a sign or prefix but no digits, such as "-" or "0x".
        if (pos >= text.size()) {
            return false;
        }
        uint64_t value = 0;
        for (; pos < text.size(); ++pos) {
            const int digit = HexDigit(text[pos]);
            // HexDigit knows a to f in either base, so the comparison with base is what refuses
            // "1f" as a decimal number.
            if (digit < 0 || digit >= base) {
                return false;
            }
            // The first half keeps value * base + digit from wrapping around in 64 bits, so the
            // second half can compare it reliably with INT64_MAX. The magnitude is capped there
            // for both signs, which means the negation below cannot overflow.
            if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base ||
                value * base + digit > static_cast<uint64_t>(INT64_MAX)) {
                return false;
            }
            value = value * base + digit;
        }
        *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        return true;
    }

    // Not owned, and may be null, in which case refusals are still returned but not described.
    ProfileError* error_;
};

// One row of the tables below, which map names in a profile to bit values.
struct NamedValue {
    const char* name;
    uint32_t value;
};

// "property" and "event" stand for whole groups of kinds, the longer names for single ones. An
// array of names ORs them together, so a fault can cover any mixture.
constexpr NamedValue kRequestKinds[] = {
    {"property", kAnyProperty},
    {"property_get", KindBit(RequestKind::kPropertyGet)},
    {"property_set", KindBit(RequestKind::kPropertySet)},
    {"property_setsupport", KindBit(RequestKind::kPropertySetSupport)},
    {"property_basicsupport", KindBit(RequestKind::kPropertyBasicSupport)},
    {"property_defaultvalues", KindBit(RequestKind::kPropertyDefaultValues)},
    {"method", KindBit(RequestKind::kMethod)},
    {"event", kAnyEvent},
    {"event_enable", KindBit(RequestKind::kEventEnable)},
    {"event_disable", KindBit(RequestKind::kEventDisable)},
    {"event_support", KindBit(RequestKind::kEventSupport)},
    {"stream_state", KindBit(RequestKind::kStreamState)},
    {"frame", KindBit(RequestKind::kFrame)},
    {"stream_attributes", KindBit(RequestKind::kStreamAttributes)},
};

constexpr NamedValue kFrameSourceTypes[] = {
    {"color", kFrameSourceColor}, {"infrared", kFrameSourceInfrared}, {"depth", kFrameSourceDepth},
    {"image", kFrameSourceImage}, {"custom", kFrameSourceCustom},
};

// Reading an access uses the same words for unit controls and ranged controls. "none" is a known
// name with no bits, which differs from leaving "access" out and keeping the default.
constexpr NamedValue kAccessNames[] = {
    {"none", 0},
    {"get", kAccessGet},
    {"set", kAccessSet},
    {"get_set", kAccessGet | kAccessSet},
};

// "auto_manual" equals the array ["auto", "manual"]: 0x1 | 0x2 is 0x3.
constexpr NamedValue kControlFlags[] = {
    {"auto", 0x1},
    {"manual", 0x2},
    {"auto_manual", 0x3},
};

// Lists the known names in table order for a refusal, for example "none, get, set, get_set". The
// array size is deduced, so adding a row to a table needs no other change.
template <size_t N>
std::string NameList(const NamedValue (&table)[N]) {
    std::string list;
    for (const NamedValue& entry : table) {
        list += list.empty() ? "" : ", ";
        list += entry.name;
    }
    return list;
}

// Names must match exactly, including case. *out is left alone when nothing matches.
template <size_t N>
bool Lookup(const NamedValue (&table)[N], const std::string& name, uint32_t* out) {
    for (const NamedValue& entry : table) {
        if (name == entry.name) {
            *out = entry.value;
            return true;
        }
    }
    return false;
}

// A name from `table`, or an array of names OR-ed together.
template <size_t N>
bool NamedBits(Reader& r, const json& j, const std::string& field, const NamedValue (&table)[N],
               bool allow_numbers, uint32_t* out) {
    // A number, or a string starting with "0x", bypasses the names and is stored as it is, without
    // a test for unknown bits. Where numbers are not allowed, they fall through to String below
    // and are refused.
    if (allow_numbers &&
        (j.is_number() || (j.is_string() && j.get<std::string>().rfind("0x", 0) == 0))) {
        return r.Unsigned(j, field, out);
    }
    // A single name is treated as a list of one, so both forms share the loop.
    std::vector<json> names;
    if (j.is_array()) {
        names.assign(j.begin(), j.end());
    } else {
        names.push_back(j);
    }
    // An empty array leaves this at 0. For access or flags that means no bits; for the kinds of a
    // fault, CheckFaults refuses it later.
    uint32_t bits = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // Only an array element gets an index in its path; a single name is reported under the
        // field itself.
        const std::string item = j.is_array() ? Indexed(field, i) : field;
        std::string name;
        if (!r.String(names[i], item, &name)) {
            return false;
        }
        uint32_t value = 0;
        if (!Lookup(table, name, &value)) {
            return r.Fail(item, "unknown name \"" + name + "\" (known: " + NameList(table) + ")");
        }
        bits |= value;
    }
    *out = bits;
    return true;
}

// Lays a JSON document over a profile that already holds defaults. An absent key leaves its field
// alone, a given scalar replaces it, and a given array of objects replaces the whole list, except
// missing_units, which removes from it. Each method returns false once Reader has recorded a
// refusal, and the profile may then be half changed, so the caller must discard it.
class ProfileReader {
  public:
    ProfileReader(Reader& r, std::string base_folder)
        : r_(r), base_folder_(std::move(base_folder)) {}

    // Each access to a key is guarded by contains, because operator[] on a const json object must
    // not be used with a key that is absent.
    bool Read(const json& doc, Profile* profile) {
        if (!r_.Object(doc, "", {"name", "description", "camera", "machine"})) {
            return false;
        }
        if (doc.contains("name") && !r_.String(doc["name"], "name", &profile->name)) {
            return false;
        }
        // The description is checked for its type and then dropped; Profile gets nothing from it.
        if (doc.contains("description") && !doc["description"].is_string()) {
            return r_.Fail("description", "expected a string");
        }
        if (doc.contains("camera") && !Camera(doc["camera"], &profile->camera)) {
            return false;
        }
        return !doc.contains("machine") || Machine(doc["machine"], &profile->machine);
    }

  private:
    // The order matters in the second half. units is read before missing_units, so names are
    // removed from the new list, and both come before methods and faults, whose "set" can name a
    // unit that is still present.
    bool Camera(const json& j, CameraProfile* camera) {
        const std::string f = "camera";
        if (!r_.Object(j, f,
                       {"name", "usb", "device_path", "symbolic_link", "hardware_url", "topology",
                        "units", "missing_units", "firmware", "camera_controls", "video_procamp",
                        "methods", "streams", "faults", "device_mft_clsid"})) {
            return false;
        }
        if (j.contains("name") && !r_.String(j["name"], f + ".name", &camera->name)) {
            return false;
        }
        if (!Identity(j, camera)) {
            return false;
        }
        if (j.contains("symbolic_link") &&
            !r_.Bool(j["symbolic_link"], f + ".symbolic_link", &camera->symbolic_link)) {
            return false;
        }
        if (j.contains("topology")) {
            const json& t = j["topology"];
            // Node 256 is accepted as a count, which allows node numbers up to 255. Whether the
            // units fit under it is left to CheckUnits, because both may come from defaults or
            // from the profile.
            if (!r_.Object(t, f + ".topology", {"nodes"}) ||
                (t.contains("nodes") &&
                 !r_.Number(t["nodes"], f + ".topology.nodes", 0, 256, &camera->node_count))) {
                return false;
            }
        }
        if (j.contains("units") && !Units(j["units"], &camera->units)) {
            return false;
        }
        if (j.contains("missing_units") && !MissingUnits(j["missing_units"], &camera->units)) {
            return false;
        }
        if (j.contains("firmware") && !Firmware(j["firmware"], &camera->firmware)) {
            return false;
        }
        if (j.contains("camera_controls") &&
            !RangedList(j["camera_controls"], f + ".camera_controls", &camera->camera_controls)) {
            return false;
        }
        if (j.contains("video_procamp") &&
            !RangedList(j["video_procamp"], f + ".video_procamp", &camera->video_procamp)) {
            return false;
        }
        if (j.contains("methods") && !Methods(j["methods"], camera)) {
            return false;
        }
        if (j.contains("streams") && !Streams(j["streams"], &camera->streams)) {
            return false;
        }
        if (j.contains("device_mft_clsid") && !DeviceMftClsid(j["device_mft_clsid"], camera)) {
            return false;
        }
        return !j.contains("faults") || Faults(j["faults"], camera);
    }

    // The CLSID the camera's device interface names, null: no device transform, or
    // "installed": whatever the camera's installation wrote there.
    bool DeviceMftClsid(const json& j, CameraProfile* camera) {
        // Set on each call, so a GUID or null also clears a flag left from before. After success
        // at most one of the flag and the CLSID is set.
        camera->device_mft_installed = j.is_string() && j.get<std::string>() == "installed";
        if (j.is_null() || camera->device_mft_installed) {
            camera->device_mft_clsid.reset();
            return true;
        }
        CLSID clsid{};
        if (!r_.Guid(j, "camera.device_mft_clsid", &clsid)) {
            return false;
        }
        camera->device_mft_clsid = clsid;
        return true;
    }

    // USB ids, device path, symbolic link and hardware URL. New ids without a path give the
    // path of those ids; a hardware URL that followed the old path follows the new one.
    bool Identity(const json& j, CameraProfile* camera) {
        // Taken before anything changes, since device_path is overwritten below and the hardware
        // URL must be compared with the former one. Example: with the default camera, a "usb"
        // holding only pid 0x7A32 keeps vid 0x1F3C, the path then contains VID_1F3C&PID_7A32, and
        // the URL, equal to the old path, becomes the new path.
        const std::wstring old_path = camera->device_path;
        bool ids_changed = false;
        if (j.contains("usb")) {
            const json& usb = j["usb"];
            if (!r_.Object(usb, "camera.usb", {"vid", "pid"}) ||
                (usb.contains("vid") && !r_.Unsigned(usb["vid"], "camera.usb.vid", &camera->vid)) ||
                (usb.contains("pid") && !r_.Unsigned(usb["pid"], "camera.usb.pid", &camera->pid))) {
                return false;
            }
            ids_changed = true;
        }
        // An explicit path wins over one made from the ids, even when "usb" is given as well.
        if (j.contains("device_path")) {
            if (!r_.WideString(j["device_path"], "camera.device_path", &camera->device_path)) {
                return false;
            }
        } else if (ids_changed) {
            camera->device_path = UsbDevicePath(camera->vid, camera->pid);
        }
        if (j.contains("hardware_url")) {
            const json& url = j["hardware_url"];
            // null removes the URL altogether, while leaving the key out keeps it or lets it
            // follow the path.
            if (url.is_null()) {
                camera->hardware_url.reset();
            } else {
                std::wstring text;
                if (!r_.WideString(url, "camera.hardware_url", &text)) {
                    return false;
                }
                camera->hardware_url = text;
            }
        } else if (camera->hardware_url && *camera->hardware_url == old_path) {
            camera->hardware_url = camera->device_path;
        }
        return true;
    }

    // Collects the units in a local list and swaps it in at the end. The built-in units are all
    // gone afterwards, so a profile that wants to keep one must list it again, and [] means no
    // units.
    bool Units(const json& j, std::vector<ExtensionUnit>* units) {
        if (!j.is_array()) {
            return r_.Fail("camera.units", "expected an array");
        }
        std::vector<ExtensionUnit> list;
        for (size_t i = 0; i < j.size(); ++i) {
            ExtensionUnit unit;
            if (!Unit(j[i], Indexed("camera.units", i), &unit)) {
                return false;
            }
            list.push_back(std::move(unit));
        }
        *units = std::move(list);
        return true;
    }

    bool Unit(const json& j, const std::string& f, ExtensionUnit* unit) {
        if (!r_.Object(j, f,
                       {"name", "guid", "node", "source_ids", "num_controls", "controls_bitmap",
                        "controls"})) {
            return false;
        }
        // Without these two a unit cannot be addressed, so they have no defaults. The name is
        // optional, but a unit without one can be referred to only by its GUID.
        if (!j.contains("guid") || !j.contains("node")) {
            return r_.Fail(f, "a unit needs \"guid\" and \"node\"");
        }
        // The reader limits a node to one byte; CheckUnits then applies the tighter limit of the
        // topology.
        if ((j.contains("name") && !r_.String(j["name"], f + ".name", &unit->name)) ||
            !r_.Guid(j["guid"], f + ".guid", &unit->guid) ||
            !r_.Number(j["node"], f + ".node", 0, 255, &unit->node)) {
            return false;
        }
        if (j.contains("source_ids")) {
            const json& ids = j["source_ids"];
            if (!ids.is_array()) {
                return r_.Fail(f + ".source_ids", "expected an array");
            }
            for (size_t i = 0; i < ids.size(); ++i) {
                uint8_t id = 0;
                if (!r_.Unsigned(ids[i], Indexed(f + ".source_ids", i), &id)) {
                    return false;
                }
                unit->source_ids.push_back(id);
            }
        }
        // Stored as given, even if it disagrees with the length of "controls". When the key is
        // absent the optional stays unset and is not filled in from the list.
        if (j.contains("num_controls")) {
            uint32_t count = 0;
            if (!r_.Number(j["num_controls"], f + ".num_controls", 0, 255, &count)) {
                return false;
            }
            unit->num_controls = count;
        }
        // As with num_controls, the bitmap is not compared with the controls. Its limit of 255
        // bytes is checked in CheckUnits, not here.
        if (j.contains("controls_bitmap")) {
            std::vector<uint8_t> bitmap;
            if (!r_.Bytes(j["controls_bitmap"], f + ".controls_bitmap", &bitmap)) {
                return false;
            }
            unit->controls_bitmap = std::move(bitmap);
        }
        if (j.contains("controls")) {
            const json& controls = j["controls"];
            if (!controls.is_array()) {
                return r_.Fail(f + ".controls", "expected an array");
            }
            for (size_t i = 0; i < controls.size(); ++i) {
                UnitControl control;
                if (!Control(controls[i], Indexed(f + ".controls", i), &control)) {
                    return false;
                }
                unit->controls.push_back(std::move(control));
            }
        }
        return true;
    }

    // Reads one control of a unit. id and length are needed first, because the value is measured
    // against the length.
    bool Control(const json& j, const std::string& f, UnitControl* control) {
        if (!r_.Object(j, f, {"id", "length", "access", "value"})) {
            return false;
        }
        if (!j.contains("id") || !j.contains("length")) {
            return r_.Fail(f, "a control needs \"id\" and \"length\"");
        }
        if (!r_.Number(j["id"], f + ".id", 1, 255, &control->id) ||
            !r_.Number(j["length"], f + ".length", 1, 4096, &control->length)) {
            return false;
        }
        if (j.contains("access") &&
            !NamedBits(r_, j["access"], f + ".access", kAccessNames, false, &control->access)) {
            return false;
        }
        if (j.contains("value")) {
            if (!r_.Bytes(j["value"], f + ".value", &control->value)) {
                return false;
            }
            // Must come before the resize below, which would otherwise cut the surplus bytes
            // without a word.
            if (control->value.size() > control->length) {
                return r_.Fail(f + ".value", "longer than the control's " +
                                                 std::to_string(control->length) + " bytes");
            }
        }
        // Pads with zeros so the value has the full length: length 4 with "01" becomes 01 00 00
        // 00, and no value at all becomes 00 00 00 00.
        control->value.resize(control->length, 0);
        return true;
    }

    // Names or GUIDs of units to take out of the list.
    bool MissingUnits(const json& j, std::vector<ExtensionUnit>* units) {
        if (!j.is_array()) {
            return r_.Fail("camera.missing_units", "expected an array");
        }
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string f = Indexed("camera.missing_units", i);
            std::string text;
            if (!r_.String(j[i], f, &text)) {
                return false;
            }
            GUID guid{};
            // Text in the form of a GUID is matched by GUID alone, and any other text by name
            // alone, so a unit whose name looks like a GUID cannot be found by that name.
            const bool by_guid = ParseGuid(text, &guid);
            const auto match = [&](const ExtensionUnit& unit) {
                return by_guid ? unit.guid == guid : unit.name == text;
            };
            const auto it = std::find_if(units->begin(), units->end(), match);
            // Refusing an absent unit catches typos. It also means that naming the same unit twice
            // fails, since the first entry has already removed it.
            if (it == units->end()) {
                return r_.Fail(f, "no unit \"" + text + "\" to leave out");
            }
            // Removes all the units that match, not just the one found above, because units may
            // share a name or a GUID.
            units->erase(std::remove_if(units->begin(), units->end(), match), units->end());
        }
        return true;
    }

    // Changes single fields of the existing firmware, so a profile can override the revision and
    // keep the chip ids.
    bool Firmware(const json& j, FirmwareProfile* firmware) {
        const std::string f = "camera.firmware";
        if (!r_.Object(j, f,
                       {"chip_vid", "chip_pid", "revision", "revision2", "status_block_size",
                        "status_fill", "shared_state"})) {
            return false;
        }
        // The upper limit of each Unsigned comes from the type of its field. status_block_size has
        // limits of its own, the same ones that ValidateCameraProfile repeats for profiles built
        // in code.
        if ((j.contains("chip_vid") &&
             !r_.Unsigned(j["chip_vid"], f + ".chip_vid", &firmware->chip_vid)) ||
            (j.contains("chip_pid") &&
             !r_.Unsigned(j["chip_pid"], f + ".chip_pid", &firmware->chip_pid)) ||
            (j.contains("revision") &&
             !r_.Unsigned(j["revision"], f + ".revision", &firmware->revision)) ||
            (j.contains("revision2") &&
             !r_.Unsigned(j["revision2"], f + ".revision2", &firmware->revision2)) ||
            (j.contains("status_block_size") &&
             !r_.Number(j["status_block_size"], f + ".status_block_size", 14, 65536,
                        &firmware->status_block_size)) ||
            (j.contains("status_fill") &&
             !r_.Unsigned(j["status_fill"], f + ".status_fill", &firmware->status_fill))) {
            return false;
        }
        if (j.contains("shared_state")) {
            const json& path = j["shared_state"];
            if (path.is_null()) {
                firmware->shared_state.clear();
            } else {
                std::string text;
                if (!r_.String(path, f + ".shared_state", &text)) {
                    return false;
                }
                if (text.empty()) {
                    return r_.Fail(f + ".shared_state", "an empty path (use null for none)");
                }
                // A relative path is taken from the folder of the profile, not from the working
                // directory: "state.bin" in a profile under "cfg" becomes "cfg/state.bin". It
                // stays unchanged when it begins with '/' or when the caller of ParseProfile gave
                // no base folder.
                firmware->shared_state =
                    text[0] == '/' || base_folder_.empty() ? text : base_folder_ + "/" + text;
            }
        }
        return true;
    }

    // Shared by camera_controls and video_procamp. Like Units, it replaces the whole list and
    // changes it only after all entries have been read.
    bool RangedList(const json& j, const std::string& f, std::vector<RangedControl>* list) {
        if (!j.is_array()) {
            return r_.Fail(f, "expected an array");
        }
        std::vector<RangedControl> controls;
        for (size_t i = 0; i < j.size(); ++i) {
            RangedControl control;
            if (!Ranged(j[i], Indexed(f, i), &control)) {
                return false;
            }
            controls.push_back(control);
        }
        *list = std::move(controls);
        return true;
    }

    // Reads one control with a range. Only types and 32-bit limits are checked here; how min, max,
    // step, default and value relate is checked by CheckRanged.
    bool Ranged(const json& j, const std::string& f, RangedControl* c) {
        if (!r_.Object(j, f,
                       {"id", "min", "max", "step", "default", "value", "flags", "capabilities",
                        "access", "events"})) {
            return false;
        }
        if (!j.contains("id") || !j.contains("min") || !j.contains("max")) {
            return r_.Fail(f, "a control needs \"id\", \"min\" and \"max\"");
        }
        if (!r_.Number(j["id"], f + ".id", 0, 255, &c->id) ||
            !r_.Number(j["min"], f + ".min", INT32_MIN, INT32_MAX, &c->min) ||
            !r_.Number(j["max"], f + ".max", INT32_MIN, INT32_MAX, &c->max)) {
            return false;
        }
        // The order of these steps sets the defaults: an absent "default" becomes min, and an
        // absent "value" becomes whatever the default turned out to be. With min -13, max -1 and
        // default -6 the value is -6; without a default both are -13.
        c->default_value = c->min;
        if ((j.contains("step") && !r_.Number(j["step"], f + ".step", 1, INT32_MAX, &c->step)) ||
            (j.contains("default") &&
             !r_.Number(j["default"], f + ".default", INT32_MIN, INT32_MAX, &c->default_value))) {
            return false;
        }
        c->value = c->default_value;
        // flags and capabilities accept raw numbers as well as names, access only names.
        if ((j.contains("value") &&
             !r_.Number(j["value"], f + ".value", INT32_MIN, INT32_MAX, &c->value)) ||
            (j.contains("flags") &&
             !NamedBits(r_, j["flags"], f + ".flags", kControlFlags, true, &c->flags)) ||
            (j.contains("capabilities") && !NamedBits(r_, j["capabilities"], f + ".capabilities",
                                                      kControlFlags, true, &c->capabilities)) ||
            (j.contains("access") &&
             !NamedBits(r_, j["access"], f + ".access", kAccessNames, false, &c->access)) ||
            (j.contains("events") && !r_.Bool(j["events"], f + ".events", &c->events))) {
            return false;
        }
        return true;
    }

    // A property-set GUID: a GUID, a unit's name, or "camera_control", "video_procamp",
    // "extended_camera_control".
    bool SetGuid(const json& j, const std::string& f, const CameraProfile& camera, GUID* out) {
        std::string text;
        if (!r_.String(j, f, &text)) {
            return false;
        }
        // A GUID is accepted whether or not any unit has it, so a fault or method can be given for
        // a set the camera lacks.
        if (ParseGuid(text, out)) {
            return true;
        }
        if (text == "camera_control") {
            *out = PROPSETID_VIDCAP_CAMERACONTROL;
            return true;
        }
        if (text == "video_procamp") {
            *out = PROPSETID_VIDCAP_VIDEOPROCAMP;
            return true;
        }
        if (text == "extended_camera_control") {
            *out = KSPROPERTYSETID_ExtendedCameraControl;
            return true;
        }
        // The three fixed names were tried first, so a unit that carries one of them cannot be
        // reached by name. When units share a name, the first in the list is taken.
        for (const ExtensionUnit& unit : camera.units) {
            if (!unit.name.empty() && unit.name == text) {
                *out = unit.guid;
                return true;
            }
        }
        return r_.Fail(f, "\"" + text +
                              "\" is neither a GUID, a unit's name, nor camera_control, "
                              "video_procamp, extended_camera_control");
    }

    // Resolves each "set" against the units as they are now, after missing_units, so the name of a
    // removed unit is refused.
    bool Methods(const json& j, CameraProfile* camera) {
        if (!j.is_array()) {
            return r_.Fail("camera.methods", "expected an array");
        }
        std::vector<MethodProfile> methods;
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string f = Indexed("camera.methods", i);
            MethodProfile method;
            if (!r_.Object(j[i], f, {"set", "id"})) {
                return false;
            }
            if (!j[i].contains("set") || !j[i].contains("id")) {
                return r_.Fail(f, "a method needs \"set\" and \"id\"");
            }
            if (!SetGuid(j[i]["set"], f + ".set", *camera, &method.set) ||
                !r_.Unsigned(j[i]["id"], f + ".id", &method.id)) {
                return false;
            }
            methods.push_back(method);
        }
        camera->methods = std::move(methods);
        return true;
    }

    // Replaces the whole stream list. Before an entry is read, its id is set to its array index
    // and its category to capture, so "types" is the one key a stream has to give.
    bool Streams(const json& j, std::vector<StreamProfile>* streams) {
        if (!j.is_array()) {
            return r_.Fail("camera.streams", "expected an array");
        }
        std::vector<StreamProfile> list;
        for (size_t i = 0; i < j.size(); ++i) {
            StreamProfile stream;
            stream.id = static_cast<uint32_t>(i);
            stream.category = PINNAME_VIDEO_CAPTURE;
            if (!Stream(j[i], Indexed("camera.streams", i), &stream)) {
                return false;
            }
            list.push_back(std::move(stream));
        }
        *streams = std::move(list);
        return true;
    }

    bool Stream(const json& j, const std::string& f, StreamProfile* s) {
        if (!r_.Object(j, f,
                       {"id", "category", "frame_source_types", "plugin_clsid", "types",
                        "sample_times", "buffers"})) {
            return false;
        }
        // The key is required but may hold an empty array. Such a stream is valid, and
        // CheckStreams does not count it as an output stream.
        if (!j.contains("types")) {
            return r_.Fail(f, "a stream needs \"types\"");
        }
        if ((j.contains("id") && !r_.Unsigned(j["id"], f + ".id", &s->id)) ||
            (j.contains("category") && !Category(j["category"], f + ".category", &s->category)) ||
            (j.contains("sample_times") &&
             !r_.Bool(j["sample_times"], f + ".sample_times", &s->sample_times)) ||
            (j.contains("buffers") &&
             !r_.Number(j["buffers"], f + ".buffers", 1, 256, &s->buffers))) {
            return false;
        }
        // Read into a local first and stored only when the key is present, so an absent key leaves
        // the field as StreamProfile starts it.
        if (j.contains("frame_source_types")) {
            uint32_t types = 0;
            if (!NamedBits(r_, j["frame_source_types"], f + ".frame_source_types",
                           kFrameSourceTypes, true, &types)) {
                return false;
            }
            s->frame_source_types = types;
        }
        if (j.contains("plugin_clsid")) {
            GUID clsid{};
            if (!r_.Guid(j["plugin_clsid"], f + ".plugin_clsid", &clsid)) {
                return false;
            }
            s->plugin_clsid = clsid;
        }
        const json& types = j["types"];
        if (!types.is_array()) {
            return r_.Fail(f + ".types", "expected an array");
        }
        // The formats keep the order of the profile. Even sizes and the limits on the frame rate
        // are left to CheckFormat, which runs once the whole profile is read.
        for (size_t i = 0; i < types.size(); ++i) {
            MediaFormat format;
            if (!Format(types[i], Indexed(f + ".types", i), &format)) {
                return false;
            }
            s->types.push_back(format);
        }
        return true;
    }

    // The three names are shorthands; any other category can be given as a GUID. ParseGuid writes
    // *out only when it succeeds.
    bool Category(const json& j, const std::string& f, GUID* out) {
        std::string text;
        if (!r_.String(j, f, &text)) {
            return false;
        }
        if (text == "capture") {
            *out = PINNAME_VIDEO_CAPTURE;
        } else if (text == "preview") {
            *out = PINNAME_VIDEO_PREVIEW;
        } else if (text == "custom") {
            *out = CUSTOM_STREAM_CATEGORY;
        } else if (!ParseGuid(text, out)) {
            return r_.Fail(f, "expected capture, preview, custom or a GUID, got \"" + text + "\"");
        }
        return true;
    }

    // Reads one format. The subtype is chosen by name, in capitals, and a GUID is not accepted.
    bool Format(const json& j, const std::string& f, MediaFormat* format) {
        if (!r_.Object(j, f, {"subtype", "width", "height", "fps"})) {
            return false;
        }
        if (!j.contains("subtype") || !j.contains("width") || !j.contains("height")) {
            return r_.Fail(f, "a type needs \"subtype\", \"width\" and \"height\"");
        }
        std::string subtype;
        if (!r_.String(j["subtype"], f + ".subtype", &subtype)) {
            return false;
        }
        if (subtype == "NV12") {
            format->subtype = MFVideoFormat_NV12;
        } else if (subtype == "YUY2") {
            format->subtype = MFVideoFormat_YUY2;
        } else if (subtype == "RGB32") {
            format->subtype = MFVideoFormat_RGB32;
        } else {
            return r_.Fail(f + ".subtype",
                           "unknown subtype \"" + subtype + "\" (simulated: NV12, YUY2, RGB32)");
        }
        if (!r_.Number(j["width"], f + ".width", 1, 16384, &format->width) ||
            !r_.Number(j["height"], f + ".height", 1, 16384, &format->height)) {
            return false;
        }
        if (j.contains("fps")) {
            const json& fps = j["fps"];
            // A pair gives rates that a whole number cannot: [30000, 1001] is about 29.97 and [1,
            // 2] is one frame in two seconds. The parts are only required to be at least 1 here;
            // CheckFormat limits their ratio to 1/60 to 1000.
            if (fps.is_array()) {
                if (fps.size() != 2) {
                    return r_.Fail(f + ".fps", "expected a number or [numerator, denominator]");
                }
                if (!r_.Number(fps[0], f + ".fps[0]", 1, UINT32_MAX, &format->fps_numerator) ||
                    !r_.Number(fps[1], f + ".fps[1]", 1, UINT32_MAX, &format->fps_denominator)) {
                    return false;
                }
            } else {
                // A plain rate must be whole, so 29.97 is refused and has to be written as a pair.
                // 30 is stored as 30/1.
                if (!r_.Number(fps, f + ".fps", 1, 1000, &format->fps_numerator)) {
                    return false;
                }
                format->fps_denominator = 1;
            }
        }
        return true;
    }

    // Replaces the list of faults. "request" and "status" are required, and the other keys narrow
    // the rule or count its requests; those left out keep the initial state of FaultRule.
    bool Faults(const json& j, CameraProfile* camera) {
        if (!j.is_array()) {
            return r_.Fail("camera.faults", "expected an array");
        }
        std::vector<FaultRule> faults;
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string f = Indexed("camera.faults", i);
            const json& item = j[i];
            if (!r_.Object(item, f,
                           {"request", "set", "id", "node", "stream", "nth", "times", "status"})) {
                return false;
            }
            if (!item.contains("request") || !item.contains("status")) {
                return r_.Fail(f, "a fault needs \"request\" and \"status\"");
            }
            FaultRule rule;
            if (!NamedBits(r_, item["request"], f + ".request", kRequestKinds, false,
                           &rule.kinds) ||
                !r_.Status(item["status"], f + ".status", &rule.status)) {
                return false;
            }
            // CheckFaults tests this again, but the refusal here can show how a failure code
            // looks. A status such as 31 has its top bit clear and counts as success, so it is
            // refused.
            if (SUCCEEDED(rule.status)) {
                return r_.Fail(f + ".status", "a fault status is a failure code (0x8...)");
            }
            if (item.contains("set")) {
                GUID set{};
                if (!SetGuid(item["set"], f + ".set", *camera, &set)) {
                    return false;
                }
                rule.set = set;
            }
            // Shared by id, node and stream. Each is copied into the rule right after its own
            // successful read, so a number from one key cannot leak into another.
            uint32_t value = 0;
            if (item.contains("id")) {
                if (!r_.Unsigned(item["id"], f + ".id", &value)) {
                    return false;
                }
                rule.id = value;
            }
            if (item.contains("node")) {
                if (!r_.Unsigned(item["node"], f + ".node", &value)) {
                    return false;
                }
                rule.node = value;
            }
            if (item.contains("stream")) {
                if (!r_.Unsigned(item["stream"], f + ".stream", &value)) {
                    return false;
                }
                rule.stream = value;
            }
            // nth counts from 1, while times may be 0. The upper limit is INT64_MAX because
            // Integer works in int64_t.
            if ((item.contains("nth") &&
                 !r_.Number(item["nth"], f + ".nth", 1, INT64_MAX, &rule.nth)) ||
                (item.contains("times") &&
                 !r_.Number(item["times"], f + ".times", 0, INT64_MAX, &rule.times))) {
                return false;
            }
            faults.push_back(rule);
        }
        camera->faults = std::move(faults);
        return true;
    }

    // Separates two cases that both lack a number: null clears the optional, while for an absent
    // key the caller does not call this at all and the default stays.
    bool OptionalDword(const json& j, const std::string& f, std::optional<uint32_t>* out) {
        if (j.is_null()) {
            out->reset();
            return true;
        }
        uint32_t value = 0;
        if (!r_.Unsigned(j, f, &value)) {
            return false;
        }
        *out = value;
        return true;
    }

    // A machine number: a plain number is a REG_DWORD; {"value": n, "type": "REG_BINARY"}
    // stores the same 4 bytes as REG_BINARY.
    bool OptionalWord(const json& j, const std::string& f, std::optional<MachineWord>* out) {
        // Anything but an object goes through OptionalDword, which also handles null and refuses
        // text that is not a number.
        if (!j.is_object()) {
            std::optional<uint32_t> number;
            if (!OptionalDword(j, f, &number)) {
                return false;
            }
            // Clears the old value first, so null ends with an empty optional.
            out->reset();
            if (number) {
                *out = MachineWord(*number);
            }
            return true;
        }
        if (!r_.Object(j, f, {"value", "type"})) {
            return false;
        }
        if (!j.contains("value")) {
            return r_.Fail(f + ".value", "missing");
        }
        MachineWord word;
        if (!r_.Unsigned(j["value"], f + ".value", &word.value)) {
            return false;
        }
        // Without "type" the word keeps the kind that MachineWord starts with. Only the two names
        // below are accepted, in capitals.
        if (j.contains("type")) {
            std::string type;
            if (!r_.String(j["type"], f + ".type", &type)) {
                return false;
            }
            if (type == "REG_BINARY") {
                word.binary = true;
            } else if (type != "REG_DWORD") {
                return r_.Fail(f + ".type",
                               "expected \"REG_DWORD\" or \"REG_BINARY\", got \"" + type + "\"");
            }
        }
        *out = word;
        return true;
    }

    // null clears the text, and a string replaces it, even an empty one.
    bool OptionalText(const json& j, const std::string& f, std::optional<std::wstring>* out) {
        if (j.is_null()) {
            out->reset();
            return true;
        }
        std::wstring text;
        if (!r_.WideString(j, f, &text)) {
            return false;
        }
        *out = text;
        return true;
    }

    // Changes single parts of the default machine. ValidateCameraProfile does not look at the
    // machine, so all its checks are the ones made while reading it.
    bool Machine(const json& j, MachineProfile* m) {
        if (!r_.Object(j, "machine", {"bios", "os", "oem_privacy_mode", "privacy_shutter"})) {
            return false;
        }
        if (j.contains("bios")) {
            const json& bios = j["bios"];
            // null clears both texts at once, whereas {"vendor": null} clears the vendor and keeps
            // the version.
            if (bios.is_null()) {
                m->bios_vendor.reset();
                m->bios_version.reset();
            } else if (!r_.Object(bios, "machine.bios", {"vendor", "version"}) ||
                       (bios.contains("vendor") &&
                        !OptionalText(bios["vendor"], "machine.bios.vendor", &m->bios_vendor)) ||
                       (bios.contains("version") &&
                        !OptionalText(bios["version"], "machine.bios.version", &m->bios_version))) {
                return false;
            }
        }
        if (j.contains("os") && !Os(j["os"], m)) {
            return false;
        }
        if (j.contains("oem_privacy_mode") &&
            !OptionalWord(j["oem_privacy_mode"], "machine.oem_privacy_mode",
                          &m->oem_privacy_mode)) {
            return false;
        }
        if (j.contains("privacy_shutter")) {
            const json& s = j["privacy_shutter"];
            // Works like "bios": null clears both shutters, and an object changes just the ones it
            // names.
            if (s.is_null()) {
                m->display_privacy_shutter.reset();
                m->camera_privacy_shutter.reset();
            } else if (!r_.Object(s, "machine.privacy_shutter", {"display", "camera"}) ||
                       (s.contains("display") &&
                        !OptionalWord(s["display"], "machine.privacy_shutter.display",
                                      &m->display_privacy_shutter)) ||
                       (s.contains("camera") &&
                        !OptionalWord(s["camera"], "machine.privacy_shutter.camera",
                                      &m->camera_privacy_shutter))) {
                return false;
            }
        }
        return true;
    }

    bool Os(const json& j, MachineProfile* m) {
        if (j.is_null()) {
            m->os.reset();
            return true;
        }
        // Starts from the current version, so a profile that gives only "build" keeps major 10 and
        // minor 0 of the default machine.
        OsVersion os = m->os.value_or(OsVersion{});
        if (!r_.Object(j, "machine.os", {"major", "minor", "build"}) ||
            (j.contains("major") && !r_.Unsigned(j["major"], "machine.os.major", &os.major)) ||
            (j.contains("minor") && !r_.Unsigned(j["minor"], "machine.os.minor", &os.minor)) ||
            (j.contains("build") && !r_.Unsigned(j["build"], "machine.os.build", &os.build))) {
            return false;
        }
        m->os = os;
        return true;
    }

    // A reference, so the Reader must outlive this object. ParseProfile declares the Reader first.
    Reader& r_;
    std::string base_folder_;
};

// "line L, column C" of a byte offset, for syntax errors.
std::string Position(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Parses the text, lays it over the default profile and then validates the camera. *out is
// assigned only after all of that succeeded, so a failed call leaves the caller's profile as it
// was.
HRESULT ParseProfile(std::string_view text, const std::string& file, const std::string& base_folder,
                     Profile* out, ProfileError* error) noexcept {
    try {
        // Sets the file and clears details left from an earlier call. ProfileFail later fills in
        // only field and reason, so the file has to be stored here.
        if (error != nullptr) {
            *error = ProfileError{file, "", ""};
        }
        json doc;
        try {
            doc = json::parse(text.begin(), text.end());
        } catch (const json::parse_error& e) {
            std::string reason = e.what();
            // Keep the library's explanation, without its "[json.exception...] " prefix.
            const size_t colon = reason.find("] ");
            if (colon != std::string::npos) {
                reason = reason.substr(colon + 2);
            }
            // The position is the field already.
            const size_t position =
                reason.rfind("parse error", 0) == 0 ? reason.find(": ") : std::string::npos;
            if (position != std::string::npos) {
                reason = reason.substr(position + 2);
            }
            // e.byte counts from 1 and Position wants an offset from 0, hence the minus 1. The
            // test for 0 keeps the unsigned subtraction from wrapping around.
            return ProfileFail(error, Position(text, e.byte == 0 ? 0 : e.byte - 1),
                               "not valid JSON: " + reason);
        }
        // Begins with the defaults, so "{}" is a complete profile. The local copy also takes the
        // partial changes of a failed read with it.
        Profile profile = DefaultProfile();
        Reader reader(error);
        ProfileReader profile_reader(reader, base_folder);
        if (!profile_reader.Read(doc, &profile)) {
            // The reason is already in *error, written by the Reader.
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        // Runs after reading because these checks span several fields, such as unit nodes against
        // the node count or stream ids against each other. They also cover defaults combined with
        // new values.
        HRESULT hr = ValidateCameraProfile(profile.camera, error);
        if (FAILED(hr)) {
            return hr;
        }
        *out = std::move(profile);
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Needed because the function is noexcept: an exception that got out would end the
        // program. Here *error names the file but may have no reason.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

namespace {

// The most a profile may hold: far above any real one (the examples are a few kilobytes), and
// it bounds what the JSON library builds from it.
constexpr size_t kMaxProfileBytes = size_t{16} << 20;
// Shared by the size test before reading and the one during it, on both platforms.
constexpr const char* kTooLarge = "larger than 16 MiB, the most a profile may hold";

#ifdef _WIN32
// Reads the file whole, a regular file only (a device or pipe may have no end).
HRESULT ReadProfileText(const std::string& path, std::string* text, std::string* reason) {
    // Sharing is limited to reading, so the open fails while another process has the file open for
    // writing, and others cannot open it for writing until it is closed.
    const HANDLE file = CreateFileW(hvx::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *reason = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                      ? "No such file or directory"
                      : "cannot open it (error " + std::to_string(code) + ")";
        // The result tells only a missing file or folder from other failures; the exact error code
        // survives in the reason text.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                   : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    // Created after the test above, because INVALID_HANDLE_VALUE is not null and the deleter would
    // pass it to CloseHandle. From here on every return closes the file.
    const std::unique_ptr<void, BOOL (*)(HANDLE)> closer(file, CloseHandle);
    LARGE_INTEGER size = {};
    // Tested before the size, which has a meaning only for a disk file.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        *reason = "it is not a regular file";
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (!GetFileSizeEx(file, &size) || static_cast<uint64_t>(size.QuadPart) > kMaxProfileBytes) {
        *reason = kTooLarge;
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) {
            *reason = "cannot read it (error " + std::to_string(GetLastError()) + ")";
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
        // A successful read of 0 bytes is the end of the file.
        if (n == 0) {
            return S_OK;
        }
        // Tested before appending, so the text does not grow past the limit.
        if (text->size() + n > kMaxProfileBytes) {
            *reason = kTooLarge;  // it grew while being read
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        text->append(buffer, n);
    }
}
#else
// Supplies the middle of the refusal, as in "it is a directory, not a regular file".
const char* KindOfNode(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Reads the file whole, a regular file only (a device or pipe may have no end).
HRESULT ReadProfileText(const std::string& path, std::string* text, std::string* reason) {
    // Without blocking: a FIFO with no writer is refused rather than waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Holds the address of fd, which is declared before it and so still exists when the deleter
    // runs. The deleter also runs when open failed, hence its test for a negative descriptor.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open_fd) {
        if (*open_fd >= 0) {
            close(*open_fd);
        }
    });
    if (fd < 0) {
        // errno is saved at once, because the library calls that follow may change it.
        const int code = errno;
        *reason = std::strerror(code);
        return code == ENOENT ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                              : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    struct stat st = {};
    // Asks about the open descriptor and not the path, so the file that is checked is the very one
    // that is read, even if the path is replaced in between.
    if (fstat(fd, &st) != 0) {
        *reason = std::strerror(errno);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory has no text, and a device such as /dev/zero may have no end.
        *reason = std::string("it is ") + KindOfNode(st.st_mode) + ", not a regular file";
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    // Refuses a large file before reading any of it. The size can still change afterwards, so the
    // loop below keeps its own count.
    if (static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
        *reason = kTooLarge;
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // A signal can interrupt a read before any data arrives; that is no failure, and the read
        // is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *reason = std::strerror(errno);
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
        if (n == 0) {
            return S_OK;
        }
        if (text->size() + static_cast<size_t>(n) > kMaxProfileBytes) {
            *reason = kTooLarge;  // it grew while being read
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}
#endif

}  // namespace

// Reads the file, works out the folder for relative paths and hands both to ParseProfile. Errors
// in reading are described here with an empty field; errors in the content are described by
// ParseProfile under the same file name.
HRESULT LoadProfile(const std::string& path, Profile* out, ProfileError* error) noexcept {
    // Replaces the whole error, so no field from an earlier call remains. It returns hr to let the
    // callers below refuse in one statement.
    auto fail = [&](HRESULT hr, std::string reason) {
        if (error != nullptr) {
            *error = ProfileError{path, "", std::move(reason)};
        }
        return hr;
    };
    try {
        std::string text;
        std::string reason;
        const HRESULT hr = ReadProfileText(path, &text, &reason);
        if (FAILED(hr)) {
            return fail(hr, reason);
        }
#ifdef _WIN32
        const size_t slash = path.find_last_of("/\\");
#else
        const size_t slash = path.rfind('/');
#endif
        // "cfg/a.json" gives "cfg", and "a.json" gives "." for the working directory. "/a.json"
        // gives an empty folder, which the next line turns into "/", because ParseProfile takes an
        // empty base folder to mean that there is none.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        return ParseProfile(text, path, folder.empty() ? "/" : folder, out, error);
    } catch (const std::bad_alloc&) {
        return fail(E_OUTOFMEMORY, "out of memory");
    } catch (...) {
        return fail(E_UNEXPECTED, "unexpected error");
    }
}

}  // namespace hvx::sim
