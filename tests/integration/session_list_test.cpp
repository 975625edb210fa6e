// dmft-session's listings (--list, --list-formats, --list-controls) against the profiles they
// describe, a type chosen per stream, and snapshots of every Nth frame whose drawn digits say
// which frame they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>

#include <nlohmann/json.hpp>

#include "hvx/text.h"
#include "hvxsim/pattern.h"
#include "hvxsim/pipeline.h"
#include "hvxsim/profile.h"
#include "hvxsim/status_names.h"
#include "ksmedia.h"
#include "listing.h"
#include "mfapi.h"
#include "objbase.h"
#include "process_runner.h"
#include "report.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using hvx::sim::CameraProfile;
using hvx::sim::MediaFormat;
using hvx::sim::Profile;

// The built-in camera (no file) and every example profile.
std::vector<std::string> ExampleProfiles() {
    std::vector<std::string> files = {""};
    for (const auto& entry : fs::directory_iterator(HVX_PROFILES_DIR)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path().string());
        }
    }
    // A directory walk has no fixed order, so sorting makes the runs repeatable. The empty name
    // sorts before any path, so the built-in camera comes first; the --list test counts on this
    // order when it matches cameras by their number.
    std::sort(files.begin(), files.end());
    return files;
}

Profile Load(const std::string& file) {
    Profile profile = hvx::sim::DefaultProfile();
    if (!file.empty()) {
        hvx::sim::ProfileError error;
        // ASSERT_EQ would not compile in a function that returns a value, so a file that fails to
        // load is recorded as a failure and the test goes on with whatever the profile then holds.
        EXPECT_EQ(hvx::sim::LoadProfile(file, &profile, &error), S_OK) << error.Message();
    }
    return profile;
}

// As every status a person reads: the code with its name from the one table.
std::string Status(HRESULT status) {
    return hvx::sim::StatusText(status);
}

// Lower-case bytes, two digits each, with a space between them: {0x01, 0xff} gives "01 ff", and no
// bytes give an empty text.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    for (uint8_t byte : bytes) {
        // A position above 0 means a byte has already been written, so the separator is due. The
        // width applies to one output only and has to be set again for each byte, and without the
        // conversion to unsigned the byte would be printed as a character.
        text << (text.tellp() > 0 ? " " : "") << std::setw(2) << unsigned{byte};
    }
    return text.str();
}

// Always two characters, with a dash for a missing right: "rw", "r-", "-w" or "--".
std::string Access(uint32_t access) {
    return std::string((access & hvx::sim::kAccessGet) != 0 ? "r" : "-") +
           ((access & hvx::sim::kAccessSet) != 0 ? "w" : "-");
}

// The same spelling as the tool's --format and --stream-type messages use. A denominator of 1 is
// left out: 30/1 gives "NV12:1280x720@30", while 30000/1001 gives "@30000/1001".
std::string TypeText(const MediaFormat& type) {
    std::string rate = std::to_string(type.fps_numerator);
    if (type.fps_denominator != 1) {
        rate += "/" + std::to_string(type.fps_denominator);
    }
    return hvx::sim::SubtypeName(type.subtype) + ":" + std::to_string(type.width) + "x" +
           std::to_string(type.height) + "@" + rate;
}

// The status a fault rule of the profile gives every request of this kind, if any. The
// example profiles' rules fail every matching request (times 0, from the first).
std::optional<HRESULT> Fault(const CameraProfile& camera, hvx::sim::RequestKind kind,
                             const GUID& set, uint32_t id, std::optional<uint32_t> node) {
    for (const hvx::sim::FaultRule& rule : camera.faults) {
        // The expectations depend on these two values: with a rule that counts requests, the
        // answer would depend on how many requests the tool had made before, which a lookup by
        // kind, set and id cannot tell.
        EXPECT_EQ(rule.times, 0u);
        EXPECT_EQ(rule.nth, 1u);
        // A field the rule leaves out matches anything. A rule with a node does not match a
        // request without one, as the camera and video processing controls are asked, because an
        // empty optional equals no number. Rules bound to a stream are passed over, and of several
        // matching rules the first decides.
        if ((rule.kinds & hvx::sim::KindBit(kind)) != 0 && (!rule.set || *rule.set == set) &&
            (!rule.id || *rule.id == id) && (!rule.node || rule.node == node) && !rule.stream) {
            return rule.status;
        }
    }
    return std::nullopt;
}

class SessionListTest : public ::testing::Test {
  protected:
    dmft_test::ProcessResult Tool(std::vector<std::string> args, const std::string& profile = "") {
        if (!profile.empty()) {
            args.insert(args.begin(), {"--profile", profile});
        }
        // Inserted after the profile so that it ends up in front of it: the final order is the
        // program, then --profile and its file if there is one, then the caller's arguments.
        args.insert(args.begin(), DMFT_SESSION_PATH);
        // Both variables point into this test's own folder, so runs share no registry with another
        // test. The test of refused types also looks for "env" to tell whether a run got as far as
        // creating it.
        return dmft_test::RunProcess(args, {{"TMPDIR", temp_.path().string()},
                                            {"HVX_REGISTRY_DIR", (temp_.path() / "env").string()}});
    }
    // One listing of the camera of `file`, through the transform or from the source.
    dmft_test::ProcessResult List(const char* listing, bool source, const std::string& file) {
        SCOPED_TRACE(file + (source ? " --no-transform" : ""));
        std::vector<std::string> args = {listing};
        if (source) {
            args.push_back("--no-transform");
        }
        return Tool(args, file);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (temp_.path() / name).string();
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path can reach a child process.
        std::ofstream(path) << text;
        return path;
    }

    dmft_test::TempFolder temp_{"dmft-list-test"};
};

TEST_F(SessionListTest, ListNamesEachCameraWithItsIdsAndDeviceTransform) {
    const auto result = Tool({"--list", "--profiles", HVX_PROFILES_DIR});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "Available cameras:");
    int number = 0;
    // Each camera takes exactly two lines, numbered from 1 in the order of the sorted files, so
    // one camera too many, too few or out of place shows up at its own number.
    for (const std::string& file : ExampleProfiles()) {
        SCOPED_TRACE(file);
        const CameraProfile camera = Load(file).camera;
        char ids[16];
        std::snprintf(ids, sizeof(ids), "%04x:%04x", camera.vid, camera.pid);
        std::string transform = "none";
        if (camera.device_mft_clsid) {
            WCHAR text[40] = {};
            // A GUID in braces is 38 characters, 39 with the terminator, so 40 are enough. With a
            // smaller buffer the call writes nothing and returns 0.
            StringFromGUID2(*camera.device_mft_clsid, text, 40);
            transform =
                hvx::WideToUtf8(text) +
                (*camera.device_mft_clsid == hvx::sim::kTransformClass ? " (QvDMFTIL)" : "");
        }
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, std::to_string(++number) + ": '" + camera.name + "' (" +
                            (file.empty() ? "built-in" : file) + ")");
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, std::string("    usb ") + ids + ", device transform " + transform);
    }
    // Nothing may follow the last camera; a further line is printed with the failure.
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// --list-formats as "Stream OUT (input IN, CATEGORY)" followed by its types in their order,
// or ": no output stream".
std::map<std::string, std::vector<std::string>> ParseFormats(const std::string& output) {
    // The listing is a tree: a stream, its subtypes, their sizes, and below them the numbered
    // rates. The last heading of each level is remembered and joined to every rate line under it.
    // With 'YUY2' and "Size: 640x480" in force, a line "[2] 30 fps" becomes "YUY2:640x480@30" at
    // index 2.
    std::map<std::string, std::vector<std::string>> streams;
    std::istringstream lines(output);
    std::string line;
    std::string stream;
    std::string subtype;
    std::string size;
    std::getline(lines, line);  // the camera
    while (std::getline(lines, line)) {
        if (line.rfind("Stream ", 0) == 0) {
            stream = line.substr(0, line.find(')') + 1);
            // The lookup alone creates the entry, so a stream that lists no types still takes part
            // in the comparison.
            streams[stream];
            if (line.find(": no output stream") != std::string::npos) {
                streams[stream].push_back("no output");
            }
        } else if (line.rfind("\t\t\t[", 0) == 0) {
            // Skips the three tabs and the bracket; the conversion stops at the closing bracket,
            // so "2] 30 fps" gives 2.
            const size_t index = std::stoul(line.substr(4));
            const std::string rate = line.substr(line.find(']') + 2);
            auto& types = streams[stream];
            // The number in brackets, not the order of the lines, gives the type its place, since
            // grouping by subtype and size may print types out of their order. A number that is
            // skipped leaves an empty text behind, which matches no expected type.
            if (types.size() <= index) {
                types.resize(index + 1);
            }
            types[index] = subtype + ":" + size + "@" + rate.substr(0, rate.find(" fps"));
        } else if (line.rfind("\t\tSize: ", 0) == 0) {
            size = line.substr(8);
        } else if (line.rfind("\t'", 0) == 0) {
            // Takes off the tab and both quotes: "\t'NV12'" has 7 characters, and 4 of them from
            // position 2 are NV12.
            subtype = line.substr(2, line.size() - 3);
        } else if (!line.empty()) {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return streams;
}

TEST_F(SessionListTest, FormatsAreEachStreamsTypesInOrder) {
    for (const std::string& file : ExampleProfiles()) {
        const CameraProfile camera = Load(file).camera;
        for (const bool source : {false, true}) {
            SCOPED_TRACE(source ? "--no-transform" : "through the transform");
            const auto result = List("--list-formats", source, file);
            ASSERT_EQ(result.exit_code, 0) << result.output;
            // A camera without a device transform is listed from its source even when
            // --no-transform is not given, so for it both rounds expect the same output.
            const bool through = !source && camera.device_mft_clsid.has_value();
            EXPECT_EQ(result.output.substr(0, result.output.find('\n')),
                      "Camera '" + camera.name + "', " +
                          (through ? "through its device transform" : "from its source"));
            // Through the transform, a stream that is custom or offers nothing has no output;
            // the others are numbered from 0.
            std::map<std::string, std::vector<std::string>> expected;
            // Counts only the streams that get an output, as the increment below is not evaluated
            // for the others. With inputs 0 (colour), 1 (custom) and 2 (colour) the names carry
            // the outputs 0, "-" and 1. From the source a stream goes by its own id and this
            // counter stays at 0.
            uint32_t next_output = 0;
            for (const hvx::sim::StreamProfile& stream : camera.streams) {
                const bool output = !through || (stream.category != CUSTOM_STREAM_CATEGORY &&
                                                 !stream.types.empty());
                const std::string name =
                    "Stream " +
                    (!output ? "-" : std::to_string(through ? next_output++ : stream.id)) +
                    " (input " + std::to_string(stream.id) + ", " +
                    dmft_session::StreamCategoryName(stream.category) + ")";
                // Created before the types are added, so that a source stream without types is
                // expected with an empty list, just as ParseFormats records it.
                auto& types = expected[name];
                if (!output) {
                    types.push_back("no output");
                    continue;
                }
                for (const MediaFormat& type : stream.types) {
                    types.push_back(TypeText(type));
                }
            }
            EXPECT_EQ(ParseFormats(result.output), expected);
        }
    }
}

// --list-controls as "SECTION / NAME 0xID" -> what follows " : ".
std::map<std::string, std::string> ParseControls(const std::string& output) {
    // Lines that do not start with a space open a section, and indented ones belong to the last
    // section opened. Under a header H, the line "  control_3 0x03 : len=2" is stored as "H /
    // control_3 0x03" with the text "len=2".
    std::map<std::string, std::string> controls;
    std::istringstream lines(output);
    std::string line;
    std::string section;
    std::getline(lines, line);  // the camera
    while (std::getline(lines, line)) {
        const size_t colon = line.find(" : ");
        if (line.empty()) {
            continue;
        }
        if (line[0] != ' ') {
            section = line;
            // A section is recorded with an empty text even if no control follows, so a missing or
            // unexpected header fails the comparison too.
            controls[section];  // a unit's header carries its failure, if any
            continue;
        }
        const size_t start = line.find_first_not_of(' ');
        std::string name = line.substr(start, colon - start);
        // A remark in parentheses after the name is dropped, because the expected keys hold only
        // the name and the id.
        name = name.substr(0, name.find(" ("));
        controls[section + " / " + name] = line.substr(colon + 3);
    }
    return controls;
}

std::string RangedName(const GUID& set, uint32_t id) {
    char hex[8];
    // Builds the key exactly as ParseControls does, down to the two-digit id: 2 becomes " 0x02".
    // The caller has already skipped ids of 32 and above, so the text fits the buffer.
    std::snprintf(hex, sizeof(hex), " 0x%02x", id);
    return std::string(set == PROPSETID_VIDCAP_CAMERACONTROL ? "Camera Controls / "
                                                             : "Video Processing / ") +
           dmft_session::ControlName(set, id) + hex;
}

std::string Flags(uint32_t flags) {
    const bool automatic = (flags & 1) != 0;
    const bool manual = (flags & 2) != 0;
    // Bit 0 stands for automatic and bit 1 for manual: 1 gives "auto", 2 "manual" and 3
    // "auto,manual". Without bit 0 the answer is "manual", also for 0.
    return automatic && manual ? "auto,manual" : automatic ? "auto" : "manual";
}

// What the listing should say of each control of `camera`, asked through the transform
// (`through`) or of the source; `hidden`: the transform hides the privacy control.
std::map<std::string, std::string> ExpectedControls(const CameraProfile& camera, bool through,
                                                    bool hidden) {
    using Kind = hvx::sim::RequestKind;
    std::map<std::string, std::string> expected;
    const std::string refused = Status(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    auto error = [](HRESULT status) { return "error " + Status(status); };
    for (const GUID* set : {&PROPSETID_VIDCAP_CAMERACONTROL, &PROPSETID_VIDCAP_VIDEOPROCAMP}) {
        expected[*set == PROPSETID_VIDCAP_CAMERACONTROL ? "Camera Controls" : "Video Processing"];
        const auto& controls =
            *set == PROPSETID_VIDCAP_CAMERACONTROL ? camera.camera_controls : camera.video_procamp;
        for (const hvx::sim::RangedControl& c : controls) {
            // The listing asks three separate questions of a control, and a rule may fail any one
            // of them. Each is therefore looked up by itself, and its error replaces only its own
            // part of the line: a control whose default fails still shows its range and value.
            const auto support = Fault(camera, Kind::kPropertyBasicSupport, *set, c.id, {});
            const auto defaults = Fault(camera, Kind::kPropertyDefaultValues, *set, c.id, {});
            const auto get = Fault(camera, Kind::kPropertyGet, *set, c.id, {});
            // These controls are expected to be absent from the listing. Only "not found" hides a
            // control this way; any other failure of the support request keeps the line, with the
            // error in place of the range and access.
            if (c.id >= 32 || support == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
                continue;
            }
            std::string text =
                support ? "support=" + error(*support)
                        : "min=" + std::to_string(c.min) + " max=" + std::to_string(c.max) +
                              " step=" + std::to_string(c.step) + " access=" + Access(c.access);
            text += " default=" + (defaults ? error(*defaults) : std::to_string(c.default_value));
            // The order of the cases matters. A rule's status comes first, then the refusal of a
            // control that cannot be read, then the hidden privacy control, and only what is left
            // shows a value. Hiding changes the value alone: the range and the default are still
            // expected.
            if (get) {
                text += " value=" + error(*get);
            } else if ((c.access & hvx::sim::kAccessGet) == 0) {
                text += " value=error " + refused;
            } else if (hidden && through && *set == PROPSETID_VIDCAP_CAMERACONTROL &&
                       c.id == KSPROPERTY_CAMERACONTROL_PRIVACY) {
                text += " value=" + error(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
            } else {
                text += " value=" + std::to_string(c.value) + " flags=" + Flags(c.flags);
            }
            expected[RangedName(*set, c.id)] = text;
        }
    }
    for (const hvx::sim::ExtensionUnit& unit : camera.units) {
        WCHAR guid[40] = {};
        StringFromGUID2(unit.guid, guid, 40);
        const std::string header = "Extension Unit '" + unit.name + "' " + hvx::WideToUtf8(guid) +
                                   " node " + std::to_string(unit.node);
        // Id 0 of the unit's set is the request for the unit's information. If it fails, the error
        // becomes part of the header, which ParseControls takes whole as a key, and none of the
        // unit's controls are expected.
        if (const auto info = Fault(camera, Kind::kPropertyGet, unit.guid, 0, unit.node)) {
            expected[header + ": information " + error(*info)];
            continue;
        }
        expected[header];
        EXPECT_FALSE(unit.controls_bitmap.has_value());  // the controls are the unit's bitmap
        for (const hvx::sim::UnitControl& c : unit.controls) {
            char name[32];
            std::snprintf(name, sizeof(name), " / control_%u 0x%02x", c.id, c.id);
            const auto get = Fault(camera, Kind::kPropertyGet, unit.guid, c.id, unit.node);
            const auto support =
                Fault(camera, Kind::kPropertyBasicSupport, unit.guid, c.id, unit.node);
            const bool readable = (c.access & hvx::sim::kAccessGet) != 0;
            const std::string value_error = get ? error(*get) : "error " + refused;
            // The length and the value both depend on reading the control, so a failed or refused
            // read puts the same error in both places. The access comes from the support request
            // and can be right while the read fails, or the other way round.
            std::string text = "len=" + (get || !readable ? value_error : std::to_string(c.length));
            text += " access=" + (support ? error(*support) : Access(c.access));
            // The firmware answers the command unit's controls; the transform writes the
            // TSP mode and the shutter value while it initialises.
            const bool moving =
                (unit.guid == hvx::sim::kVendorCommandUnit && (c.id == 10 || c.id == 11)) ||
                (through && ((unit.guid == hvx::sim::kExtendedUnit && c.id == 25) ||
                             (unit.guid == hvx::sim::kOemShutterUnit && c.id == 2)));
            std::vector<uint8_t> value = c.value;
            // The control's length decides how many bytes are shown: a value {01} with length 3 is
            // expected as "01 00 00", and a longer value is cut.
            value.resize(c.length, 0);
            text += " value=" + (get || !readable ? value_error : moving ? "*" : Hex(value));
            expected[header + name] = text;
        }
    }
    return expected;
}

TEST_F(SessionListTest, ControlsAreAnsweredAsTheProfileDescribesThem) {
    // The privacy camera on a machine that reports no shutter: the transform hides its
    // privacy control, the source does not.
    nlohmann::json hidden = nlohmann::json::parse(
        std::ifstream(std::string(HVX_PROFILES_DIR) + "/privacy-camera.json"));
    // The file is otherwise the same as the privacy example, which runs unchanged in the same
    // loop, so the two differ only in what the machine says about the shutter.
    hidden["machine"].erase("privacy_shutter");
    const std::string hidden_file = Write("hidden-privacy.json", hidden.dump());
    std::vector<std::string> files = ExampleProfiles();
    files.push_back(hidden_file);
    for (const std::string& file : files) {
        const CameraProfile camera = Load(file).camera;
        for (const bool source : {false, true}) {
            SCOPED_TRACE(source ? "--no-transform" : "through the transform");
            const auto result = List("--list-controls", source, file);
            ASSERT_EQ(result.exit_code, 0) << result.output;
            const bool through = !source && camera.device_mft_clsid.has_value();
            std::map<std::string, std::string> listed = ParseControls(result.output);
            const std::map<std::string, std::string> expected =
                ExpectedControls(camera, through, file == hidden_file);
            // A value that moves is blanked in the listed text as well, while everything before it
            // is still compared: "len=2 access=rw value=05 00" becomes "len=2 access=rw value=*".
            // The expected side decides which values are blanked, so one that should stand still
            // is compared in full.
            for (auto& [name, text] : listed) {
                const auto wanted = expected.find(name);
                if (wanted != expected.end() &&
                    wanted->second.find("value=*") != std::string::npos) {
                    text = text.substr(0, text.find("value=")) + "value=*";
                }
            }
            EXPECT_EQ(listed, expected);
        }
    }
}

// A camera with two colour streams, so that each can be given a type of its own.
constexpr const char* kTwoStreams = R"({
  "camera": {
    "name": "two colour streams",
    "streams": [
      { "id": 0, "category": "capture", "frame_source_types": "color",
        "types": [ { "subtype": "NV12", "width": 1280, "height": 720, "fps": 30 },
                   { "subtype": "NV12", "width": 640, "height": 480, "fps": 30 },
                   { "subtype": "YUY2", "width": 640, "height": 480, "fps": 30 } ] },
      { "id": 1, "category": "preview", "frame_source_types": "color",
        "types": [ { "subtype": "NV12", "width": 320, "height": 240, "fps": 30 },
                   { "subtype": "YUY2", "width": 320, "height": 240, "fps": 15 } ] }
    ]
  }
})";

TEST_F(SessionListTest, EachStreamTakesTheTypeAskedForIt) {
    const std::string file = Write("two.json", kTwoStreams);
    struct Case {
        std::vector<std::string> args;
        const char* type0;
        const char* type1;
    };
    // A stream nobody asks about keeps its first type, and a request may give just a part of a
    // type. "1=@15" names only a rate and so picks YUY2, the one type of stream 1 at 15. "320x240"
    // is not offered by stream 0, which stays at NV12 1280x720, while stream 1 takes the first
    // type of that size.
    const Case cases[] = {
        {{"--format", "0=NV12:640x480@30", "--format", "1=@15"}, "NV12 640x480", "YUY2 320x240"},
        {{"--format=1=YUY2"}, "NV12 1280x720", "YUY2 320x240"},
        // --stream-type applies where a stream offers it; --format comes first for its stream.
        {{"--stream-type", "YUY2", "--format", "1=NV12"}, "YUY2 640x480", "NV12 320x240"},
        {{"--stream-type", "320x240"}, "NV12 1280x720", "NV12 320x240"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--frames", "1", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = Tool(args, file);
        ASSERT_EQ(result.exit_code, 0) << result.output;
        // Parsing throws, and so fails the test, if the tool prints anything besides the one JSON
        // document.
        const nlohmann::json report = nlohmann::json::parse(result.output);
        std::vector<std::string> types;
        for (const auto& stream : report["streams"]) {
            types.push_back(stream["type"]["subtype"].get<std::string>() + " " +
                            std::to_string(stream["type"]["width"].get<int>()) + "x" +
                            std::to_string(stream["type"]["height"].get<int>()));
        }
        EXPECT_EQ(types, (std::vector<std::string>{c.type0, c.type1}));
    }
}

TEST_F(SessionListTest, ARefusedTypeListsWhatIsOffered) {
    const std::string file = Write("two.json", kTwoStreams);
    const std::string both =
        "  stream 0: NV12:1280x720@30 NV12:640x480@30 YUY2:640x480@30\n"
        "  stream 1: NV12:320x240@30 YUY2:320x240@15\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // What is listed follows the scope of the request: one stream's types if that stream exists
    // but lacks the type, all streams if the type was asked of the whole camera or the stream does
    // not exist. "0=@15" is refused although stream 1 has a type at 15, since only the named
    // stream counts.
    const Case cases[] = {
        {{"--stream-type", "RGB32"},
         "--stream-type: no stream of the camera offers RGB32; the camera offers:\n" + both},
        {{"--format", "1=NV12:640x480"},
         "--format: stream 1 does not offer NV12:640x480; it offers:\n"
         "  stream 1: NV12:320x240@30 YUY2:320x240@15\n"},
        {{"--format", "0=@15"},
         "--format: stream 0 does not offer @15; it offers:\n"
         "  stream 0: NV12:1280x720@30 NV12:640x480@30 YUY2:640x480@30\n"},
        {{"--format", "2=NV12"},
         "--format: the camera has no output stream 2; the camera offers:\n" + both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = Tool(c.args, file);
        EXPECT_EQ(result.exit_code, 2);
        // The whole output is compared, so a refusal may print nothing beyond the message and the
        // hint.
        EXPECT_EQ(result.output, "dmft-session: " + c.message + "Try 'dmft-session --help'.\n");
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "env"));  // refused before anything ran
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector,
    // not an error.
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
}

TEST_F(SessionListTest, EveryNthFrameIsKeptUnderItsStreamAndNumber) {
    const std::string file = Write("two.json", kTwoStreams);
    for (const char* format : {"raw", "png"}) {
        SCOPED_TRACE(format);
        const fs::path folder = temp_.path() / format;
        // Seven frames are numbered 0 to 6, so every third one means 0, 3 and 6 for each stream.
        // Each format writes to its own folder, so the names found there come from this run alone.
        const auto result =
            Tool({"--frames", "7", "--format", "0=NV12:640x480", "--format", "1=YUY2", "--snapshot",
                  folder.string(), "--snapshot-every", "3", "--snapshot-format", format},
                 file);
        ASSERT_EQ(result.exit_code, 0) << result.output;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // The frame numbers have a fixed width of six digits, so sorting by text also sorts by
        // stream and number.
        std::sort(names.begin(), names.end());
        const std::string ext = std::string(".") + format;
        EXPECT_EQ(names,
                  (std::vector<std::string>{"stream-0-000000" + ext, "stream-0-000003" + ext,
                                            "stream-0-000006" + ext, "stream-1-000000" + ext,
                                            "stream-1-000003" + ext, "stream-1-000006" + ext}));
        // These sizes repeat what the --format arguments above select from the two-stream camera;
        // if either changes, the other has to follow.
        const struct {
            const char* stream;
            MediaFormat type;
        } streams[] = {{"0", {MFVideoFormat_NV12, 640, 480}},
                       {"1", {MFVideoFormat_YUY2, 320, 240}}};
        for (const auto& stream : streams) {
            const uint32_t width = stream.type.width;
            const uint32_t height = stream.type.height;
            for (const uint64_t sequence : {0u, 3u, 6u}) {
                char name[64];
                std::snprintf(name, sizeof(name), "stream-%s-%06u%s", stream.stream,
                              static_cast<unsigned>(sequence), ext.c_str());
                SCOPED_TRACE(name);
                std::optional<uint64_t> number;
                if (ext == ".raw") {
                    // A raw snapshot has to equal the generated pattern byte for byte, so its size
                    // is checked too: 460800 bytes for the NV12 stream and 153600 for the YUY2
                    // one.
                    const std::vector<uint8_t> frame = ReadFile(folder / name);
                    std::vector<uint8_t> expected(
                        hvx::sim::FrameBytes(stream.type.subtype, width, height));
                    hvx::sim::FillPattern(stream.type.subtype, width, height, sequence,
                                          expected.data());
                    EXPECT_TRUE(frame == expected);
                    // Only brightness is needed to read the digits. NV12 starts with one
                    // brightness byte per pixel, while YUY2 has one in every second byte: pixel
                    // (3, 2) at width 320 lies at (2 * 320 + 3) * 2 = 1286. A frame that is too
                    // short makes at() throw.
                    const uint32_t step = stream.type.subtype == MFVideoFormat_YUY2 ? 2 : 1;
                    number =
                        hvx::sim::ReadPatternNumber(width, height, [&](uint32_t x, uint32_t y) {
                            return frame.at((size_t{y} * width + x) * step) > 128;
                        });
                } else {
                    // libpng's simplified reader wants the structure zeroed and its version set
                    // before the first call, which reads just the header and fills in the size.
                    png_image image = {};
                    image.version = PNG_IMAGE_VERSION;
                    const std::string path = (folder / name).string();
                    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0)
                        << image.message;
                    // Checked before the pixels are read, because the lookup below uses the
                    // expected size as its row length and does not check its index.
                    ASSERT_EQ(image.width, width);
                    ASSERT_EQ(image.height, height);
                    // Has to be set between the two read calls: the buffer size is worked out from
                    // it, and the second call converts to it. Gray takes one byte per pixel,
                    // 307200 for 640x480, and the row stride of 0 means rows without padding.
                    image.format = PNG_FORMAT_GRAY;
                    std::vector<uint8_t> gray(PNG_IMAGE_SIZE(image));
                    ASSERT_NE(png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr), 0);
                    number = hvx::sim::ReadPatternNumber(
                        width, height,
                        [&](uint32_t x, uint32_t y) { return gray[size_t{y} * width + x] > 128; });
                }
                // The number drawn in the picture must agree with the one in the file name, which
                // catches a frame saved under the wrong number. If no number was read, the
                // optional is empty and equals no sequence, so that fails as well.
                EXPECT_EQ(number, sequence);
            }
        }
    }
}

}  // namespace
