/*
 * Turns camera profiles and the offers read from a simulated session into the text a user sees,
 * and checks the user's stream and type choices against a profile. FindCameras gathers the
 * profiles that RenderCameraList numbers, while RenderFormats and RenderControls print an offer
 * that the caller has already obtained. ParseStreamFormatChoice turns one argument into a request,
 * which CheckTypeChoices then holds against the output streams worked out from the profile alone.
 * Apart from FindCameras, which reads a folder, the functions work on their arguments and keep no
 * state between calls. Failures come back as text or as a status inside the result, so one bad
 * profile or control does not end a listing.
 */
#include "listing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "hvx/text.h"
#include "ksmedia.h"
#include "report.h"

namespace dmft_session {
namespace {

namespace fs = std::filesystem;
using hvx::sim::CameraOffer;
using hvx::sim::MediaFormat;

// The names of the ids a camera-control or video-processing request may carry.
constexpr const char* kCameraControlNames[] = {
    "pan",           "tilt",           "roll",
    "zoom",          "exposure",       "iris",
    "focus",         "scanmode",       "privacy",
    "pan_tilt",      "pan_relative",   "tilt_relative",
    "roll_relative", "zoom_relative",  "exposure_relative",
    "iris_relative", "focus_relative", "pan_tilt_relative",
    "focal_length",
};
// A name's position is its property id, in both tables, so entries cannot be reordered or left
// out: id 3 is "zoom" for camera control and "saturation" here.
constexpr const char* kVideoProcAmpNames[] = {
    "brightness",
    "contrast",
    "hue",
    "saturation",
    "sharpness",
    "gamma",
    "color_enable",
    "white_balance",
    "backlight_compensation",
    "gain",
    "digital_multiplier",
    "digital_multiplier_limit",
    "white_balance_component",
    "powerline_frequency",
};

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);
    return text;
}

// Two digits are a minimum, not a limit: 5 gives 0x05 and 0x12345 is printed whole. The longest
// result, 0x and eight digits, fits the buffer with its terminator.
std::string Hex2(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

// Pairs of hex digits separated by single spaces, so {1, 255} gives "01 ff" and an empty vector
// gives an empty string. The four-byte buffer holds exactly a space, two digits and the
// terminator.
std::string Bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    return text;
}

// An installed driver package takes precedence: a class id set beside it is not shown.
std::string TransformText(const hvx::sim::CameraProfile& camera) {
    if (camera.device_mft_installed) {
        return "as its driver package installed it";
    }
    if (!camera.device_mft_clsid) {
        return "none";
    }
    std::string text = GuidName(*camera.device_mft_clsid);
    if (*camera.device_mft_clsid == hvx::sim::kTransformClass) {
        text += " (QvDMFTIL)";
    }
    return text;
}

// Two characters in a fixed order, get before set: a control that can only be read gives "r-", one
// that allows neither "--".
std::string Access(uint32_t access) {
    std::string text;
    text += (access & hvx::sim::kAccessGet) != 0 ? "r" : "-";
    text += (access & hvx::sim::kAccessSet) != 0 ? "w" : "-";
    return text;
}

// Both bits together give "auto,manual". When neither is set the raw value is shown instead, so 0
// prints as 0x00 and not as an empty field.
std::string Flags(uint32_t flags) {
    std::string text;
    if ((flags & KSPROPERTY_CAMERACONTROL_FLAGS_AUTO) != 0) {
        text = "auto";
    }
    if ((flags & KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL) != 0) {
        text += text.empty() ? "manual" : ",manual";
    }
    return text.empty() ? Hex2(flags) : text;
}

// "VALUE" when the request succeeded, else "error 0x...".
std::string Answered(HRESULT status, const std::string& value) {
    // Callers build the value's text before the status is looked at, so the value must be fit to
    // format even when its request failed; it is then dropped.
    return SUCCEEDED(status) ? value : "error " + StatusText(status);
}

// A denominator of 0 is treated like 1 and only the numerator is printed; 30000 over 1001 stays a
// fraction, "30000/1001", so no rounding hides the exact rate.
std::string RateText(const MediaFormat& format) {
    if (format.fps_denominator == 1 || format.fps_denominator == 0) {
        return std::to_string(format.fps_numerator);
    }
    return std::to_string(format.fps_numerator) + "/" + std::to_string(format.fps_denominator);
}

std::string Size(const MediaFormat& format) {
    return std::to_string(format.width) + "x" + std::to_string(format.height);
}

std::string StreamTitle(const hvx::sim::OfferedStream& stream) {
    const std::string output = stream.output_id ? std::to_string(*stream.output_id) : "-";
    return "Stream " + output + " (input " + std::to_string(stream.input_id) + ", " +
           StreamCategoryName(stream.category) + ")";
}

// Groups the flat type list by subtype and then by size, without losing each type's place in it.
// With NV12 640x480 at 30, YUY2 640x480 at 30 and NV12 640x480 at 15, the NV12 group shows [0] and
// [2] and the YUY2 group [1].
void RenderStreamTypes(const hvx::sim::OfferedStream& stream, std::ostringstream& out) {
    // Subtypes in the order they first appear, then sizes the same way, then the rates.
    std::vector<GUID> subtypes;
    for (const MediaFormat& type : stream.types) {
        // A linear search into a vector keeps first-seen order, which a sorted set would lose.
        if (std::find(subtypes.begin(), subtypes.end(), type.subtype) == subtypes.end()) {
            subtypes.push_back(type.subtype);
        }
    }
    for (const GUID& subtype : subtypes) {
        out << "\t'" << hvx::sim::SubtypeName(subtype) << "'\n";
        std::vector<std::string> sizes;
        for (const MediaFormat& type : stream.types) {
            if (type.subtype == subtype &&
                std::find(sizes.begin(), sizes.end(), Size(type)) == sizes.end()) {
                sizes.push_back(Size(type));
            }
        }
        for (const std::string& size : sizes) {
            out << "\t\tSize: " << size << "\n";
            // Walks the whole list again so that i is the index in stream.types, not a position
            // within the group. Types that are exact duplicates each get their own line.
            for (size_t i = 0; i < stream.types.size(); ++i) {
                const MediaFormat& type = stream.types[i];
                if (type.subtype == subtype && Size(type) == size) {
                    out << "\t\t\t[" << i << "] " << RateText(type) << " fps\n";
                }
            }
        }
    }
}

std::string Header(const std::string& camera_name, const CameraOffer& offer) {
    return "Camera '" + camera_name + "', " +
           (offer.through_transform ? "through its device transform" : "from its source") + "\n";
}

// The output streams a session of the camera has and the types each offers: with a device
// transform, every source stream that is not custom and offers a type, numbered from 0;
// without one, the same streams by the source's ids.
std::vector<std::pair<uint32_t, const hvx::sim::StreamProfile*>> OutputStreams(
    const hvx::sim::CameraProfile& camera) {
    // Either way of naming a transform counts, the installed package or an explicit class id; both
    // switch the numbering below.
    const bool transform = camera.device_mft_installed || camera.device_mft_clsid.has_value();
    std::vector<std::pair<uint32_t, const hvx::sim::StreamProfile*>> outputs;
    for (const hvx::sim::StreamProfile& stream : camera.streams) {
        if (stream.category != CUSTOM_STREAM_CATEGORY && !stream.types.empty()) {
            // The size before insertion is the next free number, so skipped streams leave no gap.
            // If source stream 1 is custom and 2 and 5 offer types, a transform gives outputs 0
            // and 1, and no transform gives 2 and 5. The stored pointers refer into
            // camera.streams, so the camera must outlive the result.
            outputs.emplace_back(transform ? static_cast<uint32_t>(outputs.size()) : stream.id,
                                 &stream);
        }
    }
    return outputs;
}

std::string OfferedLine(uint32_t id, const hvx::sim::StreamProfile& stream) {
    std::string line = "  stream " + std::to_string(id) + ":";
    for (const MediaFormat& type : stream.types) {
        line += " " + TypeText(type);
    }
    return line + "\n";
}

std::string Offered(const hvx::sim::CameraProfile& camera) {
    std::string text = "the camera offers:\n";
    for (const auto& [id, stream] : OutputStreams(camera)) {
        text += OfferedLine(id, *stream);
    }
    return text;
}

}  // namespace

// The built-in profile is always the first entry, so the list is never empty, even when the folder
// is missing or cannot be read.
std::vector<ListedCamera> FindCameras(const std::string& folder) {
    std::vector<ListedCamera> cameras;
    cameras.push_back({"built-in", "", hvx::sim::DefaultProfile()});
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code overloads keep a missing folder from throwing. An error part way ends the
    // loop, and the files found so far are still loaded.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // The comparison is case-sensitive: a file ending in .JSON is passed over.
        if (it->path().extension() == ".json") {
            files.push_back(it->path());
        }
    }
    // Directory iteration has no specified order; sorting keeps the numbers in the printed list
    // stable between runs over the same files.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        ListedCamera camera;
        camera.source = file.generic_string();
        hvx::sim::ProfileError problem;
        // A profile that fails to load stays in the list with its error text, so the user sees why
        // it cannot be used and it still takes up a number.
        if (FAILED(hvx::sim::LoadProfile(camera.source, &camera.profile, &problem))) {
            camera.error = problem.Message();
        }
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

std::string RenderCameraList(const std::vector<ListedCamera>& cameras) {
    std::ostringstream out;
    out << "Available cameras:\n";
    for (size_t i = 0; i < cameras.size(); ++i) {
        const ListedCamera& listed = cameras[i];
        // Numbers shown to the user start at 1, so entry i of the vector is printed as i + 1.
        out << i + 1 << ": ";
        // The error must be tested first, since the profile of a failed entry was not loaded
        // successfully and its fields mean nothing.
        if (!listed.error.empty()) {
            out << "(" << listed.source << ") not a profile: " << listed.error << "\n";
            continue;
        }
        const hvx::sim::CameraProfile& camera = listed.profile.camera;
        out << "'" << camera.name << "' (" << listed.source << ")\n"
            << "    usb " << Hex4(camera.vid) << ":" << Hex4(camera.pid) << ", device transform "
            << TransformText(camera) << "\n";
    }
    return out.str();
}

std::string RenderFormats(const std::string& camera_name, const CameraOffer& offer) {
    std::ostringstream out;
    out << Header(camera_name, offer);
    for (const hvx::sim::OfferedStream& stream : offer.streams) {
        out << "\n" << StreamTitle(stream);
        if (!stream.output_id) {
            out << ": no output stream\n";
            continue;
        }
        out << ":\n";
        RenderStreamTypes(stream, out);
        // A failed status does not hide the types already collected: they are printed above, and
        // this line says the enumeration ended in an error. "no types" is kept for a stream that
        // succeeded with an empty list.
        if (FAILED(stream.status)) {
            out << "\tfurther types: error " << StatusText(stream.status) << "\n";
        } else if (stream.types.empty()) {
            out << "\tno types\n";
        }
    }
    return out.str();
}

std::string RenderControls(const std::string& camera_name, const CameraOffer& offer) {
    std::ostringstream out;
    out << Header(camera_name, offer);
    char line[256];
    // One pass per property set groups the controls under their headings whatever order the offer
    // has them in. A heading is printed even if no control belongs to it.
    for (const GUID* set : {&PROPSETID_VIDCAP_CAMERACONTROL, &PROPSETID_VIDCAP_VIDEOPROCAMP}) {
        out << "\n"
            << (*set == PROPSETID_VIDCAP_CAMERACONTROL ? "Camera Controls" : "Video Processing")
            << "\n\n";
        for (const hvx::sim::OfferedRangedControl& control : offer.controls) {
            if (control.set != *set) {
                continue;
            }
            // The name is right-aligned in 26 columns to line up the fields after it; snprintf
            // cuts a longer line to the buffer rather than overrunning it.
            std::snprintf(line, sizeof(line),
                          "%26s %s (int)    : ", ControlName(control.set, control.id).c_str(),
                          Hex2(control.id).c_str());
            out << line;
            // The range and access depend on the support request alone. The default and the
            // current value carry their own statuses, so either may still be shown after this one
            // failed.
            if (FAILED(control.support_status)) {
                out << "support=error " << StatusText(control.support_status);
            } else {
                out << "min=" << control.min << " max=" << control.max << " step=" << control.step
                    << " access=" << Access(control.access);
            }
            out << " default="
                << Answered(control.default_status, std::to_string(control.default_value))
                << " value=" << Answered(control.value_status, std::to_string(control.value));
            // The flags come with the current value, so they are left out when that could not be
            // read.
            if (SUCCEEDED(control.value_status)) {
                out << " flags=" << Flags(control.flags);
            }
            out << "\n";
        }
    }
    for (const hvx::sim::OfferedUnit& unit : offer.units) {
        out << "\nExtension Unit '" << unit.name << "' " << GuidName(unit.guid) << " node "
            << unit.node;
        // Without the unit's information its controls are not listed; the loop goes on to the next
        // unit.
        if (FAILED(unit.info_status)) {
            out << ": information error " << StatusText(unit.info_status) << "\n";
            continue;
        }
        out << "\n\n";
        for (const hvx::sim::OfferedUnitControl& control : unit.controls) {
            std::snprintf(line, sizeof(line),
                          "%26s %s (bytes)  : ", ("control_" + std::to_string(control.id)).c_str(),
                          Hex2(control.id).c_str());
            out << line << "len=" << Answered(control.length_status, std::to_string(control.length))
                << " access=" << Answered(control.support_status, Access(control.access))
                << " value=" << Answered(control.value_status, Bytes(control.value)) << "\n";
        }
    }
    return out.str();
}

// Any set other than camera control is looked up in the video-processing names. Ids past the
// table's end get a numeric name: 19 in the camera-control set gives "id_19".
std::string ControlName(const GUID& set, uint32_t id) {
    const bool camera = set == PROPSETID_VIDCAP_CAMERACONTROL;
    const size_t count = camera ? std::size(kCameraControlNames) : std::size(kVideoProcAmpNames);
    if (id < count) {
        return camera ? kCameraControlNames[id] : kVideoProcAmpNames[id];
    }
    return "id_" + std::to_string(id);
}

std::string TypeText(const MediaFormat& format) {
    return hvx::sim::SubtypeName(format.subtype) + ":" + Size(format) + "@" + RateText(format);
}

// Splits at the first '=': "0=NV12:1280x720@30" gives stream 0 and the type text
// "NV12:1280x720@30", which reaches the request parser as "NV12,1280x720@30". On failure, reason
// is filled and choice is left untouched, because the result is built in a local and moved out at
// the end.
bool ParseStreamFormatChoice(const std::string& text, StreamFormatChoice* choice,
                             std::string* reason) {
    const size_t equals = text.find('=');
    StreamFormatChoice parsed;
    // Without an '=' the end falls back to the end of the text, since adding npos to the pointer
    // would be invalid; the test below then rejects the text.
    const char* end = text.data() + (equals == std::string::npos ? text.size() : equals);
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed.stream);
    // Requiring ptr to reach end refuses trailing characters, as in "0x=NV12", where from_chars
    // would stop after the 0 and report success.
    if (equals == std::string::npos || equals == 0 || ec != std::errc() || ptr != end) {
        *reason = "\"" + text + "\" is not STREAM=TYPE (for example 0=NV12:1280x720@30)";
        return false;
    }
    // The user's own spelling is kept for later messages; only the copy below is rewritten for the
    // parser.
    parsed.text = text.substr(equals + 1);
    // The parts are joined by ':' or '@'; the first may start with its separator (0=@15).
    std::string parts = parsed.text;
    std::replace(parts.begin(), parts.end(), ':', ',');
    // A leading ':' has already become ',' here, so these two tests cover both separators. Just
    // one character is removed: "@15" becomes "15".
    if (!parts.empty() && (parts[0] == ',' || parts[0] == '@')) {
        parts.erase(0, 1);
    }
    if (!hvx::sim::ParseStreamTypeRequest(parts, &parsed.request, reason)) {
        *reason = "stream " + std::to_string(parsed.stream) + ": " + *reason;
        return false;
    }
    *choice = std::move(parsed);
    return true;
}

namespace {

// Returns the first problem found, or an empty string if every choice can be met. The general
// stream type is satisfied by any one output stream, whereas each format choice must be met by the
// very stream it names.
std::string CheckTypeChoicesText(const hvx::sim::CameraProfile& camera,
                                 const hvx::sim::StreamTypeRequest& stream_type,
                                 const std::string& stream_type_text,
                                 const std::vector<StreamFormatChoice>& formats) {
    const auto outputs = OutputStreams(camera);
    auto offers = [](const hvx::sim::StreamProfile& stream,
                     const hvx::sim::StreamTypeRequest& request) {
        return std::any_of(stream.types.begin(), stream.types.end(),
                           [&](const MediaFormat& type) { return request.Matches(type); });
    };
    // An empty request means no general type was asked for, so it is not checked.
    if (!stream_type.empty() &&
        std::none_of(outputs.begin(), outputs.end(),
                     [&](const auto& output) { return offers(*output.second, stream_type); })) {
        return "--stream-type: no stream of the camera offers " + stream_type_text + "; " +
               Offered(camera);
    }
    for (const StreamFormatChoice& choice : formats) {
        // The number is compared with the output numbering of OutputStreams, which with a
        // transform is not the source's id.
        const auto output =
            std::find_if(outputs.begin(), outputs.end(),
                         [&](const auto& candidate) { return candidate.first == choice.stream; });
        // Must come before the type check, which dereferences the iterator.
        if (output == outputs.end()) {
            return "--format: the camera has no output stream " + std::to_string(choice.stream) +
                   "; " + Offered(camera);
        }
        if (!offers(*output->second, choice.request)) {
            return "--format: stream " + std::to_string(choice.stream) + " does not offer " +
                   choice.text + "; it offers:\n" + OfferedLine(output->first, *output->second);
        }
    }
    return std::string();
}

}  // namespace

std::string CheckTypeChoices(const hvx::sim::CameraProfile& camera,
                             const hvx::sim::StreamTypeRequest& stream_type,
                             const std::string& stream_type_text,
                             const std::vector<StreamFormatChoice>& formats) {
    std::string text = CheckTypeChoicesText(camera, stream_type, stream_type_text, formats);
    // Texts that end in a list of offers carry a final newline from OfferedLine. Only that last
    // one is removed; those between the lines stay.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();  // the caller ends the message
    }
    return text;
}

}  // namespace dmft_session
