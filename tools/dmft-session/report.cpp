/*
 * Gathers what a finished camera session left behind and renders it as text, as JSON or as a table
 * of frame times. CollectResult runs first: it copies the camera's profile, log and firmware
 * counts, reads the registry store back, and notes problems that the session itself did not
 * report. The renderers then only read that SessionResult. RenderText joins blocks written by the
 * Text... helpers into one stream, while RenderJson builds an ordered tree, and both draw on the
 * same small formatting functions so that names and status codes agree between them.
 */
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/status_names.h"
#include "ksmedia.h"
#include "objbase.h"
#include "versions.h"
#include "windows.h"

namespace dmft_session {
namespace {

using hvx::sim::LogEntry;
using hvx::sim::RequestKind;
using Json = nlohmann::ordered_json;

// Indexed by the numeric value of RequestKind, so the order has to follow the enum's. These
// strings are also the keys of "requests" in the JSON report.
constexpr const char* kKindNames[] = {
    "property get",
    "property set",
    "property set-support",
    "property basic support",
    "property default values",
    "property other",
    "method",
    "event enable",
    "event disable",
    "event support",
    "stream state",
    "frame",
};

// A kind past the end of the table gives "other" instead of reading beyond it.
const char* KindName(RequestKind kind) {
    const auto index = static_cast<size_t>(kind);
    return index < std::size(kKindNames) ? kKindNames[index] : "other";
}

struct SetNameRow {
    const GUID* set;  // the platform's identifiers need not be constants, only their addresses
    const char* name;
};
// Searched by SetName after the profile's own units. Comparing goes through the pointer, by the
// GUID's value.
constexpr SetNameRow kSetNames[] = {
    {&PROPSETID_VIDCAP_CAMERACONTROL, "camera_control"},
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, "video_procamp"},
    {&KSPROPERTYSETID_ExtendedCameraControl, "extended_camera_control"},
};

// The braced form is 38 characters and a terminator, so 40 is enough; the size passed to
// StringFromGUID2 counts characters, not bytes.
std::string GuidText(const GUID& guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return hvx::WideToUtf8(text);
}

// The profile's name for a unit, a known property set's name, else the GUID.
std::string SetName(const hvx::sim::CameraProfile& camera, const GUID& set) {
    // The profile comes first, so a name given there wins over the table below. A unit without a
    // name is passed over and normally shows as its GUID.
    for (const hvx::sim::ExtensionUnit& unit : camera.units) {
        if (unit.guid == set && !unit.name.empty()) {
            return unit.name;
        }
    }
    for (const SetNameRow& row : kSetNames) {
        if (*row.set == set) {
            return row.name;
        }
    }
    return GuidText(set);
}

// Bytes 01 and AB become "01 AB", and no bytes give an empty string. The four-byte buffer is
// exactly a space, two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

// Four upper-case digits with leading zeros: 0x46D becomes "046D".
std::string Id16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", value);
    return text;
}

std::string UsbIds(uint16_t vid, uint16_t pid) {
    return Id16(vid) + ":" + Id16(pid);
}

// snprintf cuts a result longer than 31 characters instead of overrunning the buffer.
std::string Fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

// The fraction is kept as it is, not divided: 30/1 prints "30" and 30000/1001 prints "30000/1001".
// A denominator of 0 is shown like 1, with the numerator alone.
std::string RateText(const hvx::sim::MediaFormat& format) {
    if (format.fps_denominator == 1 || format.fps_denominator == 0) {
        return std::to_string(format.fps_numerator);
    }
    return std::to_string(format.fps_numerator) + "/" + std::to_string(format.fps_denominator);
}

// For a 1280x720 type at 30/1, the subtype's name is followed by "1280x720 @ 30 fps".
std::string FormatText(const hvx::sim::StreamReport& stream) {
    if (!stream.has_format) {
        return "no type";
    }
    return hvx::sim::SubtypeName(stream.format.subtype) + " " +
           std::to_string(stream.format.width) + "x" + std::to_string(stream.format.height) +
           " @ " + RateText(stream.format) + " fps";
}

// The text and JSON reports and StreamCategoryName share these words, so changing one changes the
// JSON output as well.
std::string CategoryName(const GUID& category) {
    if (category == PINNAME_VIDEO_CAPTURE)
        return "capture";
    if (category == PINNAME_VIDEO_PREVIEW)
        return "preview";
    if (category == CUSTOM_STREAM_CATEGORY)
        return "custom";
    return GuidText(category);
}

template <typename T>
std::string Optional(const std::optional<T>& value, const char* none = "-") {
    return value ? std::to_string(*value) : none;
}

// The value a camera-control or video-procamp SET carries (after its 24-byte header).
std::optional<int32_t> RangedValue(const LogEntry& entry) {
    // Both conditions matter: other sets may carry any layout, and a value needs the 24-byte
    // header plus 4 bytes, so anything under 28 bytes gives nullopt.
    if ((entry.set != PROPSETID_VIDCAP_CAMERACONTROL &&
         entry.set != PROPSETID_VIDCAP_VIDEOPROCAMP) ||
        entry.data_in.size() < sizeof(KSPROPERTY) + sizeof(LONG)) {
        return std::nullopt;
    }
    int32_t value = 0;
    // Copied instead of cast, because the bytes in the vector are not an int32_t object.
    std::memcpy(&value, entry.data_in.data() + sizeof(KSPROPERTY), sizeof(value));
    return value;
}

// What a control write carried: the value of a ranged control, else the bytes.
std::string WrittenText(const LogEntry& entry) {
    // A write too short to hold a value falls back to its whole data in hex, header included, so
    // it still shows in the report.
    const std::optional<int32_t> value = RangedValue(entry);
    return value ? "value " + std::to_string(*value) : Hex(entry.data_in);
}

bool IsSet(const LogEntry& entry) {
    return entry.kind == RequestKind::kPropertySet;
}

// The map sorts by name, so the counts come out alphabetically whatever the order of the log, and
// kinds that did not occur are left out. Kinds outside the name table are added up under "other".
std::map<std::string, uint64_t> CountKinds(const std::vector<LogEntry>& log) {
    std::map<std::string, uint64_t> counts;
    for (const LogEntry& entry : log) {
        ++counts[KindName(entry.kind)];
    }
    return counts;
}

// The class the camera's device interface names, or why the session ran without one.
std::string DeviceTransformText(const hvx::sim::SessionReport& session) {
    // Tested first, so a session without a transform gives this reason even if a class id is
    // present. The dash stands for a session that should have had one but recorded no class id.
    if (session.without_transform) {
        return "none (the camera's device interface has no CameraDeviceMftClsid)";
    }
    return session.device_mft_clsid ? GuidText(*session.device_mft_clsid) : "-";
}

// A policy's write as the camera answered it: accepted, refused, or never received.
std::string WriteText(const std::optional<uint32_t>& value, const std::optional<HRESULT>& status,
                      const char* unit) {
    // Value and status are separate optionals, which gives four outcomes: no write, a write with
    // no known answer, accepted, and refused. A value of 1 with S_OK and the unit "OEM unit" reads
    // "1 (the OEM unit accepted it)".
    if (!value) {
        return "none: the camera received no write";
    }
    const std::string text = std::to_string(*value);
    if (!status) {
        return text;  // no answer known: claim none
    }
    if (SUCCEEDED(*status)) {
        return text + " (the " + unit + " accepted it)";
    }
    return text + " (the " + unit + " refused it with " + StatusText(*status) + ")";
}

std::string HiddenText(const hvx::sim::PolicyOutcome& policy) {
    // Tests whether there is an answer at all; the dereference below reads the answer itself.
    // Mixing up the two would show "visible" as "hidden".
    if (!policy.privacy_hidden)
        return "not asked";
    return *policy.privacy_hidden
               ? "hidden (GET answered " + StatusText(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) + ")"
               : "visible";
}

// What the module learned of the controller: the camera's answers it read, else "not read"
// with the profile's value beside it.
std::string LearnedText(const std::optional<std::string>& read, const std::string& profile) {
    return read ? *read + " (read from the camera)" : "not read (the profile's: " + profile + ")";
}

std::string RevisionText(uint16_t revision, uint16_t revision2) {
    return Id16(revision) + " / " + Id16(revision2);
}

void TextCamera(const SessionResult& r, std::ostringstream& out) {
    const hvx::sim::FirmwareProfile& profile = r.camera.firmware;
    // Worked out from the request log, so it holds what was really read during the session, while
    // `profile` holds what the camera was configured with. LearnedText chooses between the two.
    const std::optional<hvx::sim::FirmwareAnswers> read = hvx::sim::ReadFirmwareAnswers(r.log);
    out << "Camera: " << r.camera.name << "\n";
    out << "  USB ids            " << UsbIds(r.camera.vid, r.camera.pid) << "\n";
    // The explicit std::optional gives both arms of the conditional a common type; a plain
    // std::string and std::nullopt have none.
    out << "  controller chip    "
        << LearnedText(read ? std::optional(UsbIds(read->chip_vid, read->chip_pid)) : std::nullopt,
                       UsbIds(profile.chip_vid, profile.chip_pid))
        << "\n";
    out << "  firmware revision  "
        << LearnedText(
               read ? std::optional(RevisionText(read->revision, read->revision2)) : std::nullopt,
               RevisionText(profile.revision, profile.revision2))
        << "; " << r.firmware.reads << " status reads answered\n";
    out << "  device path        " << hvx::WideToUtf8(r.camera.device_path) << "\n";
    out << "  device transform   " << DeviceTransformText(r.session) << "\n";
}

// The two writes pass through WriteText, which tells a refusal from a missing write; the three
// privacy numbers print a dash when unknown.
void TextPolicy(const SessionResult& r, std::ostringstream& out) {
    const hvx::sim::PolicyOutcome& p = r.policy;
    out << "Policy outcome\n";
    out << "  TSP mode           " << WriteText(p.tsp_mode, p.tsp_status, "extended unit") << "\n";
    out << "  privacy            status " << Optional(p.privacy_status) << ", mode "
        << Optional(p.privacy_mode) << ", state " << Optional(p.privacy_state) << "\n";
    out << "  shutter            " << WriteText(p.shutter_value, p.shutter_status, "OEM unit")
        << "\n";
    out << "  privacy control    " << HiddenText(p) << "\n";
}

void TextReceived(const SessionResult& r, std::ostringstream& out) {
    out << "What the camera received (" << r.log.size() << " requests)\n";
    for (const auto& [kind, count] : CountKinds(r.log)) {
        out << "  " << kind << ": " << count << "\n";
    }
    out << "  control writes:\n";
    // Needed because the log may hold many requests and still no property set, in which case
    // "none" is printed.
    bool any = false;
    for (const LogEntry& entry : r.log) {
        // Only requests of kind kPropertySet count as writes. A query whether setting is supported
        // has a kind of its own and appears in the counts above only.
        if (!IsSet(entry))
            continue;
        any = true;
        out << "    " << SetName(r.camera, entry.set) << " control " << entry.id;
        // The node is optional, and testing the optional rather than the number keeps node 0 in
        // the output.
        if (entry.node)
            out << " (node " << *entry.node << ")";
        out << ": " << WrittenText(entry) << " -> " << StatusText(entry.status) << "\n";
    }
    if (!any)
        out << "    none\n";
    out << (r.session.without_transform ? "  sent by the pipeline straight to the camera:\n"
                                        : "  sent by the pipeline through the transform:\n");
    for (const hvx::sim::SentRequest& sent : r.session.requests) {
        out << "    " << sent.what << " -> " << StatusText(sent.status);
        if (sent.value)
            out << ", value " << *sent.value;
        // The explanation is added only when the request did fail. One that was expected to be
        // refused but succeeded prints without it; the JSON report gives the expectation in either
        // case.
        if (FAILED(sent.status) && !sent.expected_refusal.empty())
            out << ", as expected: " << sent.expected_refusal;
        out << "\n";
    }
}

void TextStreams(const SessionResult& r, std::ostringstream& out) {
    out << "Streams\n";
    for (const hvx::sim::StreamReport& s : r.session.streams) {
        // Tested before output_id, so without a transform the line names the source stream even if
        // an output id is set.
        if (r.session.without_transform) {
            out << "  source stream " << s.input_id;  // the applications read it directly
        } else if (s.output_id) {
            out << "  input " << s.input_id << " -> output " << *s.output_id;
        } else {
            out << "  input " << s.input_id << " (no output)";
        }
        // The camera's state: the transform's own may claim a stream the camera never ran.
        out << "  " << CategoryName(s.category) << "  " << FormatText(s) << "  "
            << StateName(s.source_state);
        // The transform's state is added only where it differs from the camera's, which keeps the
        // usual line short and makes a disagreement stand out.
        if (s.output_id && s.output_state != s.source_state && !r.session.without_transform)
            out << " (the transform's output: " << StateName(s.output_state) << ")";
        out << "\n";
        out << "    frames: delivered " << s.delivered << ", received " << s.received
            << ", dropped " << s.dropped << ", missed by the camera " << s.missed;
        if (s.mismatched > 0)
            out << ", out of order " << s.mismatched;
        out << "\n";
        // A rate needs an interval, hence at least two frames; with fewer the line is left out
        // instead of showing a meaningless number.
        if (s.received >= 2) {
            out << "    measured: " << Fixed(s.rate.fps, 2) << " fps, jitter "
                << Fixed(s.rate.jitter_us, 1) << " us\n";
        }
        // Median, 99th percentile and maximum mean nothing without samples, so the count guards
        // them.
        if (s.latency.count > 0) {
            out << "    added latency: median " << Fixed(s.latency.median_us, 1) << " us, 99th "
                << Fixed(s.latency.p99_us, 1) << " us, max " << Fixed(s.latency.max_us, 1)
                << " us\n";
        }
        if (s.first_input_error != S_OK) {
            out << "    ProcessInput failed: " << StatusText(s.first_input_error) << "\n";
        }
    }
    if (r.session.streams.empty())
        out << "  none\n";
}

void TextEvents(const SessionResult& r, std::ostringstream& out) {
    out << "Events\n";
    for (const hvx::sim::EventCount& event : r.session.events) {
        out << "  " << event.name << ": " << event.count << "\n";
    }
    if (r.session.events.empty())
        out << "  none\n";
    // Error statuses are listed one by one, after the per-name counts. They are outside the "none"
    // test above, which looks at the counts only.
    for (HRESULT status : r.session.error_events) {
        out << "  MEError status " << StatusText(status) << "\n";
    }
    if (r.session.answer_failures > 0) {
        out << "  stream changes the camera refused: " << r.session.answer_failures << "\n";
    }
}

// Gives names to registry types for both reports. A type without a case of its own is shown as
// REG_NONE.
const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_NONE";
    }
}

void TextRegistry(const SessionResult& r, std::ostringstream& out) {
    const std::wstring root = hvx::sim::kDeviceStoreKey;
    out << "Registry values written (HKCU\\" << hvx::WideToUtf8(root) << ")\n";
    // Starts out empty, and an empty optional differs from every string, so the first value always
    // prints its key.
    std::optional<std::wstring> key;
    for (const hvx::sim::RegistryValue& value : r.registry) {
        // A heading is printed whenever the key changes, so values of one key have to be adjacent
        // in r.registry for it to appear just once.
        if (value.key != key) {
            key = value.key;
            // Each key once, below the store key the heading names.
            const bool below = key->size() > root.size() &&
                               key->compare(0, root.size(), root) == 0 &&
                               (*key)[root.size()] == L'\\';
            // The extra 1 skips the separator: a key of the store's path followed by "\Foo" prints
            // "Foo". Requiring that backslash keeps a sibling that merely starts with the same
            // letters from being cut in the middle of its name.
            out << "  "
                << (below ? hvx::WideToUtf8(key->substr(root.size() + 1)) : "(the store key)")
                << "\n";
        }
        out << "    " << hvx::WideToUtf8(value.name) << "    " << TypeName(value.type) << "    "
            << RegistryDataText(value) << "\n";
    }
    if (r.registry.empty())
        out << "  none\n";
}

// Builds one element of "streams". Unlike the text, it gives latency, rate and out_of_order even
// when there is nothing to measure, so a reader should look at the latency count and at "received"
// before using them.
Json StreamJson(const hvx::sim::StreamReport& s) {
    Json stream;
    stream["input_id"] = s.input_id;
    // Both arms are wrapped in Json to give the conditional one type. An absent output becomes
    // null, which stays distinct from output 0.
    stream["output_id"] = s.output_id ? Json(*s.output_id) : Json(nullptr);
    stream["category"] = CategoryName(s.category);
    if (s.has_format) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object;
        // the inner fps list does not match that pattern and becomes a two-element array such as
        // [30000, 1001].
        stream["type"] = {{"subtype", hvx::sim::SubtypeName(s.format.subtype)},
                          {"width", s.format.width},
                          {"height", s.format.height},
                          {"fps", {s.format.fps_numerator, s.format.fps_denominator}}};
    } else {
        stream["type"] = nullptr;
    }
    stream["state"] = StateName(s.source_state);  // the camera's
    // A stream with no output has no output state, so the state of the transform's input is given
    // instead.
    stream["transform_state"] = s.output_id ? StateName(s.output_state) : StateName(s.input_state);
    stream["delivered"] = s.delivered;
    stream["received"] = s.received;
    stream["dropped"] = s.dropped;
    stream["missed"] = s.missed;
    stream["out_of_order"] = s.mismatched;
    stream["latency_us"] = {{"count", s.latency.count},
                            {"median", s.latency.median_us},
                            {"p99", s.latency.p99_us},
                            {"max", s.latency.max_us}};
    stream["rate"] = {{"fps", s.rate.fps}, {"jitter_us", s.rate.jitter_us}};
    // This key is present only after a failure, unlike the others, which are there for every
    // stream.
    if (s.first_input_error != S_OK) {
        stream["input_error"] = StatusCode(s.first_input_error);
    }
    return stream;
}

// Keeps "unknown" apart from zero or false: an empty optional becomes null, and an optional
// holding 0 becomes 0.
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The camera's answer to a write, null when it received none.
Json StatusJson(const std::optional<HRESULT>& status) {
    return status ? Json(StatusCode(*status)) : Json(nullptr);
}

}  // namespace

std::string StatusText(HRESULT status) {
    // The qualification is needed: an unqualified call here would find this very function and
    // recurse.
    return hvx::sim::StatusText(status);
}

std::string StatusCode(HRESULT status) {
    char text[16];
    // The cast matches PRIX32 and shows failures, which are negative as HRESULT, as their usual
    // bit pattern: E_FAIL gives "0x80004005". Ten characters and a terminator fit the buffer.
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, static_cast<uint32_t>(status));
    return text;
}

const char* StateName(DeviceStreamState state) {
    return hvx::sim::StreamStateName(state);
}

std::string RegistryDataText(const hvx::sim::RegistryValue& value) {
    // The size is checked along with the type, because the registry does not force the data to
    // match it. A REG_DWORD of three bytes therefore falls through to the hex form at the end.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t word = 0;
        std::memcpy(&word, value.data.data(), 4);
        return std::to_string(word);
    }
    if (value.type == REG_QWORD && value.data.size() == 8) {
        uint64_t word = 0;
        std::memcpy(&word, value.data.data(), 8);
        return std::to_string(word);
    }
    // An odd number of bytes cannot be whole characters and goes to hex too. REG_MULTI_SZ is not
    // among these types, so it is shown as bytes.
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) &&
        value.data.size() % sizeof(WCHAR) == 0) {
        std::wstring text(reinterpret_cast<const WCHAR*>(value.data.data()),
                          value.data.size() / sizeof(WCHAR));
        // Stored strings usually carry their terminator in the data, sometimes more than one. Only
        // trailing nulls go; one in the middle stays. Empty data gives a pair of quotes.
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        return "\"" + hvx::WideToUtf8(text) + "\"";
    }
    return Hex(value.data);
}

// Takes the session by value and moves it into the result. The steps depend on their order: hive
// failures are counted before the registry is read, and the policy is worked out only once the
// registry and the session are in place. tool_version and module_version, which RenderJson prints,
// are not set here.
SessionResult CollectResult(const std::string& profile_name, const hvx::sim::Camera& camera,
                            hvx::sim::SessionReport session) {
    SessionResult result;
    result.profile_name = profile_name;
    result.camera = camera.profile();
    result.log = camera.Log();
    result.firmware = camera.GetFirmwareStats();
    // Counted before the store is read back, so that the count is the session's own.
    for (const auto& [hive, name] :
         {std::pair{hvx::RegistryHive::kLocalMachine, "HKEY_LOCAL_MACHINE"},
          std::pair{hvx::RegistryHive::kCurrentUser, "HKEY_CURRENT_USER"}}) {
        const hvx::HiveFailures failures = hvx::GetHiveFailures(hive);
        // One problem per hive, however many operations failed; the text carries the count and the
        // first error.
        if (failures.count != 0) {
            result.problems.push_back(
                {"registry", std::to_string(failures.count) + " operations on " + name +
                                 " failed, the first with error " +
                                 hvx::sim::ErrorText(static_cast<uint32_t>(failures.first))});
        }
    }
    const LSTATUS read =
        hvx::sim::ReadRegistryTree(HKEY_CURRENT_USER, hvx::sim::kDeviceStoreKey, &result.registry);
    // A store key that does not exist is no problem, since a session may simply have written
    // nothing there. Any other error is reported, as the registry list may then be incomplete.
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
        result.problems.push_back(
            {"registry", "the device store could not be read back: error " +
                             hvx::sim::ErrorText(static_cast<uint32_t>(read))});
    }
    // Made as the module makes it: whatever refuses it here refused the module's too.
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, kVendorCommandMutex);
    // CreateMutexW also succeeds when a mutex of that name exists already, so null means that it
    // could be neither made nor opened.
    if (mutex == nullptr) {
        result.problems.push_back(
            {"vendor commands", "the mutex \"" + hvx::WideToUtf8(kVendorCommandMutex) +
                                    "\" could not be made, error " +
                                    hvx::sim::ErrorText(GetLastError()) +
                                    ": the exchange with the camera's firmware was disabled"});
    } else {
        // The mutex was wanted only as a test, so the handle is closed straight away.
        CloseHandle(mutex);
    }
    // The parameter is empty-handed after this move; the code below has to use result.session.
    result.session = std::move(session);
    result.policy = hvx::sim::ReadPolicyOutcome(camera, result.registry, result.session);
    // A stream that should have delivered but did not becomes a problem of its own, so the report
    // can end with problems even though no step failed.
    for (const hvx::sim::SilentStream& silent : hvx::sim::FindSilentStreams(result.session)) {
        result.problems.push_back({"streams", "output " + std::to_string(silent.output_id) +
                                                  " delivered no frame: " + silent.reason});
    }
    return result;
}

// Fixes the order of the blocks and puts the blank lines between them; the helpers write no blank
// lines of their own.
std::string RenderText(const SessionResult& r) {
    std::ostringstream out;
    out << "Session of profile \"" << r.profile_name << "\"\n\n";
    TextCamera(r, out);
    out << "\n";
    TextPolicy(r, out);
    out << "\n";
    TextReceived(r, out);
    out << "\n";
    TextStreams(r, out);
    out << "\n";
    TextEvents(r, out);
    out << "\n";
    TextRegistry(r, out);
    out << "\n";
    if (r.session.without_transform) {
        out << "Module: not loaded (no device transform)\n";
    } else {
        out << "Module: " << (r.session.registered ? "registered by this run, " : "");
        // Both conditions are needed: without activation but with no failed step, the unload
        // status is still printed.
        if (!r.session.activated && !r.session.failed_step.empty()) {
            out << "not loaded\n";  // activation failed, or a step before it
        } else {
            out << "DllCanUnloadNow " << StatusText(r.session.can_unload_now) << ", "
                << (r.session.unloaded ? "unloaded" : "still loaded") << "\n";
        }
    }
    // The heading is left out altogether when there are no problems, while the other sections
    // print "none".
    if (!r.problems.empty()) {
        out << "Problems\n";
        for (const Problem& problem : r.problems) {
            out << "  " << problem.area << ": " << problem.detail << "\n";
        }
    }
    // The wording depends on failed_step alone. Problems do not turn it into a failure but are
    // added to the sentence, as in "..., but with 1 problem".
    if (r.session.failed_step.empty()) {
        out << "Result: the session ran to the end in " << Fixed(r.session.seconds, 2)
            << " s of frames";
        if (!r.problems.empty()) {
            out << ", but with " << r.problems.size()
                << (r.problems.size() == 1 ? " problem" : " problems");
        }
        out << "\n";
    } else {
        out << "Result: " << r.session.failed_step << " failed with "
            << StatusText(r.session.status) << "\n";
    }
    return out.str();
}

// Json is the ordered variant, so keys appear in the order they are assigned here. Values that are
// unknown are mostly written as null instead of being dropped, which keeps the keys stable for
// programs that read the report.
std::string RenderJson(const SessionResult& r) {
    const std::optional<hvx::sim::FirmwareAnswers> read = hvx::sim::ReadFirmwareAnswers(r.log);
    Json root;
    root["format_version"] = kReportFormatVersion;
    root["tool_version"] = r.tool_version;
    root["module_version"] = r.module_version.empty() ? Json(nullptr) : Json(r.module_version);
    root["profile"] = r.profile_name;
    root["camera"] = {
        {"name", r.camera.name},
        {"usb", {{"vid", Id16(r.camera.vid)}, {"pid", Id16(r.camera.pid)}}},
        // What the module read from the camera (null: nothing), and the profile's values.
        {"chip", read ? Json({{"vid", Id16(read->chip_vid)}, {"pid", Id16(read->chip_pid)}})
                      : Json(nullptr)},
        {"firmware_revision",
         read ? Json({Id16(read->revision), Id16(read->revision2)}) : Json(nullptr)},
        {"firmware_status_reads", r.firmware.reads},
        {"profile_chip",
         {{"vid", Id16(r.camera.firmware.chip_vid)}, {"pid", Id16(r.camera.firmware.chip_pid)}}},
        {"profile_firmware_revision",
         {Id16(r.camera.firmware.revision), Id16(r.camera.firmware.revision2)}},
        {"device_path", hvx::WideToUtf8(r.camera.device_path)},
    };
    root["device_transform"] = {
        {"clsid",
         r.session.device_mft_clsid ? Json(GuidText(*r.session.device_mft_clsid)) : Json(nullptr)},
        {"none", r.session.without_transform},
    };
    root["policy"] = {
        {"tsp_mode", OptionalJson(r.policy.tsp_mode)},
        {"tsp_mode_status", StatusJson(r.policy.tsp_status)},
        {"privacy_status", OptionalJson(r.policy.privacy_status)},
        {"privacy_mode", OptionalJson(r.policy.privacy_mode)},
        {"privacy_state", OptionalJson(r.policy.privacy_state)},
        {"shutter", OptionalJson(r.policy.shutter_value)},
        {"shutter_status", StatusJson(r.policy.shutter_status)},
        {"privacy_control_hidden", OptionalJson(r.policy.privacy_hidden)},
    };
    Json received = Json::object();
    for (const auto& [kind, count] : CountKinds(r.log)) {
        received["requests"][kind] = count;
    }
    // Set up as an array beforehand so that a session without writes gives [] and not null. The
    // same holds for the other lists below.
    received["control_writes"] = Json::array();
    for (const LogEntry& entry : r.log) {
        if (!IsSet(entry))
            continue;
        // Carries the raw bytes as well as the decoded value; "value" is null unless RangedValue
        // could read one.
        received["control_writes"].push_back({{"set", SetName(r.camera, entry.set)},
                                              {"id", entry.id},
                                              {"node", OptionalJson(entry.node)},
                                              {"data", Hex(entry.data_in)},
                                              {"value", OptionalJson(RangedValue(entry))},
                                              {"status", StatusCode(entry.status)}});
    }
    root["camera_received"] = received;
    root["sent"] = Json::array();
    for (const hvx::sim::SentRequest& sent : r.session.requests) {
        root["sent"].push_back(
            {{"request", sent.what},
             {"status", StatusCode(sent.status)},
             {"value", OptionalJson(sent.value)},
             {"expected_refusal",
              sent.expected_refusal.empty() ? Json(nullptr) : Json(sent.expected_refusal)}});
    }
    root["streams"] = Json::array();
    for (const hvx::sim::StreamReport& s : r.session.streams) {
        root["streams"].push_back(StreamJson(s));
    }
    // An object keyed by event name, so that no events give {}. Two entries of the same name would
    // leave only the later count.
    root["events"] = Json::object();
    for (const hvx::sim::EventCount& event : r.session.events) {
        root["events"][event.name] = event.count;
    }
    root["error_events"] = Json::array();
    for (HRESULT status : r.session.error_events) {
        root["error_events"].push_back(StatusCode(status));
    }
    root["answer_failures"] = r.session.answer_failures;
    root["registry"] = Json::array();
    for (const hvx::sim::RegistryValue& value : r.registry) {
        // The key is given in full here, whereas the text report shortens it to the part below the
        // store key.
        root["registry"].push_back({{"key", "HKCU\\" + hvx::WideToUtf8(value.key)},
                                    {"name", hvx::WideToUtf8(value.name)},
                                    {"type", TypeName(value.type)},
                                    {"data", RegistryDataText(value)}});
    }
    root["module"] = {{"registered_by_run", r.session.registered},
                      {"loaded", r.session.activated},
                      {"can_unload_now", StatusCode(r.session.can_unload_now)},
                      {"unloaded", r.session.unloaded}};
    root["problems"] = Json::array();
    for (const Problem& problem : r.problems) {
        root["problems"].push_back({{"area", problem.area}, {"detail", problem.detail}});
    }
    root["result"] = {{"ok", r.Succeeded()},
                      {"failed_step", r.session.failed_step},
                      {"status", StatusCode(r.session.status)},
                      {"seconds", r.session.seconds}};
    // Indents by two spaces. dump throws on a string that is not valid UTF-8, so wide strings have
    // to pass through WideToUtf8 before they enter the tree.
    return root.dump(2) + "\n";
}

// Makes the file-local formatter available outside, so that other output spells a GUID the way the
// report does.
std::string GuidName(const GUID& guid) {
    return GuidText(guid);
}

std::string StreamCategoryName(const GUID& category) {
    return CategoryName(category);
}

// Writes a heading and one tab-separated line per received frame, stream after stream, so the
// lines are not in overall order of arrival. The first column is the output id, or the input id
// for a stream that has no output.
std::string RenderTimestamps(const SessionResult& r) {
    std::string text = "stream\tsequence\tsample_time_us\tarrival_us\n";
    char line[96];
    for (const hvx::sim::StreamReport& s : r.session.streams) {
        for (const hvx::sim::FrameTime& frame : s.frame_times) {
            char sample[32] = "-";
            // A negative sample time prints as "-". Others are divided by 10 to go from 100 ns
            // units to microseconds: 333667 becomes 33366.7. Arrival is in nanoseconds and is
            // divided by 1000 below, so 1500 becomes 1.5.
            if (frame.sample_time >= 0) {
                std::snprintf(sample, sizeof(sample), "%.1f", frame.sample_time / 10.0);
            }
            std::snprintf(line, sizeof(line), "%u\t%" PRIu64 "\t%s\t%.1f\n",
                          s.output_id.value_or(s.input_id), frame.sequence, sample,
                          frame.arrival_ns / 1000.0);
            text += line;
        }
    }
    return text;
}

}  // namespace dmft_session
