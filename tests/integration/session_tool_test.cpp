// dmft-session: its options, its reports, its snapshots, and the program itself on bad
// input (one message, a non-zero exit, nothing written).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include <nlohmann/json.hpp>

#include "hvxsim/pattern.h"
#include "hvxsim/status_names.h"
#include "kernel/testing.h"
#include "mfapi.h"
#include "options.h"
#include "process_runner.h"
#include "report.h"
#include "snapshot.h"
#include "temp_folder.h"
#include "versions.h"

// POSIX leaves it to the program to declare this array. The interrupt test builds its child's
// environment from it, because it starts the tool with posix_spawn itself and not through
// RunProcess.
extern char** environ;

// The fuzz target is linked into this test program and called as an ordinary function. A broken
// rule inside it traps, so it ends the whole test process instead of showing up as one failed
// expectation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::string> SessionFuzzArguments(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
using dmft_session::Options;
using dmft_session::ParseOptions;

using dmft_test::TempFolder;

// Both spellings of a value are covered, "--frames 12" as two arguments and "--trace-file=t.log"
// as one. The duration is parsed in a separate call below, since the parser refuses --frames and
// --seconds together.
TEST(SessionOptionsTest, AcceptsEveryOption) {
    Options options;
    std::string error;
    ASSERT_TRUE(
        ParseOptions({"--profile", "p.json", "--frames", "12", "--stream-type", "640x480,NV12",
                      "--trace", "verbose,0x75", "--trace-file=t.log", "--registry", "reg",
                      "--snapshot", "snap", "--json", "--timestamps", "times.tsv"},
                     &options, &error))
        << error;
    EXPECT_EQ(options.profile, "p.json");
    EXPECT_EQ(options.frames, 12u);
    EXPECT_EQ(options.stream_type_text, "640x480,NV12");
    EXPECT_EQ(options.stream_type.width, 640u);
    EXPECT_EQ(options.stream_type.subtype, MFVideoFormat_NV12);
    EXPECT_EQ(options.trace, "verbose,0x75");
    EXPECT_EQ(options.trace_file, "t.log");
    EXPECT_EQ(options.registry, "reg");
    EXPECT_EQ(options.snapshot, "snap");
    EXPECT_EQ(options.timestamps, "times.tsv");
    EXPECT_TRUE(options.json);
    EXPECT_FALSE(options.help);

    // With no arguments the frame count stays 0, a number that --frames itself refuses, so 0 can
    // only mean that no count was given. The duration then stands at 3 seconds.
    Options defaults;
    ASSERT_TRUE(ParseOptions({}, &defaults, &error));
    EXPECT_EQ(defaults.frames, 0u);
    EXPECT_EQ(defaults.seconds, 3.0);
    EXPECT_TRUE(defaults.stream_type.empty());

    // 0.5 has an exact binary form, as has 3.0 above, so plain equality is enough for these
    // doubles.
    Options seconds;
    ASSERT_TRUE(ParseOptions({"--seconds=0.5"}, &seconds, &error));
    EXPECT_EQ(seconds.seconds, 0.5);
}

// Each case is one refused command line with its complete message. The texts are compared whole,
// so a change of wording or of a range in the parser has to be made here too.
TEST(SessionOptionsTest, RefusesBadOptionsWithOneMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"profile.json"}, "unknown option \"profile.json\""},
        {{"--profile"}, "--profile needs a value"},
        {{"--profile="}, "--profile needs a value"},
        {{"--frames", "0"}, "--frames: \"0\" is not a number of frames from 1 to 1000000"},
        {{"--frames", "12x"}, "--frames: \"12x\" is not a number of frames from 1 to 1000000"},
        {{"--seconds", "-1"}, "--seconds: \"-1\" is not a duration above 0 and up to 3600"},
        {{"--seconds", "nan"}, "--seconds: \"nan\" is not a duration above 0 and up to 3600"},
        {{"--frames", "3", "--seconds", "1"}, "--frames and --seconds cannot be given together"},
        {{"--stream-type", "640x"}, "--stream-type: \"640x\" is not a frame size such as 640x480"},
        {{"--trace", "verbose"},
         "--trace: \"verbose\" is not LEVEL,FLAGS (for example verbose,0x75 or 2,0x24)"},
        {{"--trace", "loud,0x1"},
         "--trace: \"loud,0x1\" is not LEVEL,FLAGS (for example verbose,0x75 or 2,0x24)"},
        {{"--trace", "5,0x1,file"},
         "--trace: \"5,0x1,file\" is not LEVEL,FLAGS (for example verbose,0x75 or 2,0x24)"},
        {{"--trace-file", "t.log"}, "--trace-file needs --trace"},
        {{"--json=yes"}, "unknown option \"--json=yes\""},
        {{"--format", "NV12"},
         "--format: \"NV12\" is not STREAM=TYPE (for example 0=NV12:1280x720@30)"},
        {{"--format", "1="}, "--format: stream 1: empty field in \"\""},
        {{"--format", "0=NV12:64x"},
         "--format: stream 0: \"64x\" is not a frame size such as 640x480"},
        {{"--snapshot", "s", "--snapshot-every", "0"},
         "--snapshot-every: \"0\" is not a number of frames from 1 to 1000000"},
        {{"--snapshot", "s", "--snapshot-format", "jpg"},
         "--snapshot-format: \"jpg\" is neither raw nor png"},
        {{"--snapshot-every", "2"}, "--snapshot-every and --snapshot-format need --snapshot"},
        {{"--no-transform"}, "--no-transform needs --list-formats or --list-controls"},
        {{"--profiles", "d"}, "--profiles needs --list"},
        {{"--list=yes"}, "unknown option \"--list=yes\""},
        {{"--timestamps"}, "--timestamps needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Options options;
        // The marker shows that a refused command line leaves the caller's profile alone. A parser
        // that cleared the struct first and then failed would lose it.
        options.profile = "unchanged";
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, &options, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(options.profile, "unchanged");
    }
}

// Runs each stored fuzz input through the target, so inputs kept from fuzzing are checked in an
// ordinary test run without libFuzzer.
TEST(SessionOptionsTest, FuzzCorpusReplays) {
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(SESSION_OPTIONS_CORPUS)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function named input instead of reading the file. Together with the binary
        // mode above, this keeps NUL bytes, which separate the arguments.
        const std::string input((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        // The target returns 0 whenever it returns at all, so the real check is that it comes back
        // without trapping on a refusal that has no message.
        EXPECT_EQ(
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
            0);
        ++replayed;
    }
    // An empty corpus folder would let the loop pass without running once; the lower bound turns
    // that into a failure.
    EXPECT_GE(replayed, 5u);
    // The splitting the target relies on.
    const uint8_t input[] = {'-', '-', 'j', 's', 'o', 'n', 0, 'x'};
    // The array has 8 bytes and no terminator of its own. The NUL at index 6 closes "--json" and
    // opens a second argument that receives "x". The splitter begins with one empty argument, so
    // even an input of no bytes yields one argument, not none.
    EXPECT_EQ(SessionFuzzArguments(input, sizeof(input)),
              std::vector<std::string>({"--json", "x"}));
}

// Looks for each option together with its value placeholder, so renaming a placeholder in the
// usage text fails here as well.
TEST(SessionOptionsTest, UsageNamesEveryOption) {
    const std::string usage = dmft_session::Usage();
    for (const char* option :
         {"--profile FILE", "--frames N", "--seconds S", "--stream-type TYPE",
          "--trace LEVEL,FLAGS", "--trace-file FILE", "--registry DIR", "--snapshot DIR",
          "--snapshot-every N", "--snapshot-format F", "--timestamps FILE", "--format S=TYPE",
          "--list", "--list-formats", "--list-controls", "--no-transform", "--json", "--help"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(usage.find(option), std::string::npos);
    }
}

// A result as a session over the default camera would leave it.
dmft_session::SessionResult SampleResult() {
    // The report tests check exact lines and fields drawn from these values, so a change here must
    // be carried into their expectations. The result is returned by value, and each test alters
    // its own copy without affecting the others.
    dmft_session::SessionResult result;
    result.profile_name = "sample";
    result.camera = hvx::sim::DefaultCameraProfile();
    // The count of answered reads is set here, while the chip ids and revision are taken from the
    // log. The log below holds no vendor command, so the report says "not read" and still counts 2
    // status reads.
    result.firmware.reads = 2;
    // The shutter fields are left unset on purpose of the expectations below: the text then says
    // that the camera received no write, and the JSON has null for both the shutter and its
    // status.
    result.policy.tsp_mode = 1;
    result.policy.tsp_status = S_OK;
    result.policy.privacy_status = 0;
    result.policy.privacy_mode = 2;
    result.policy.privacy_state = 0;
    result.policy.privacy_hidden = false;
    hvx::sim::LogEntry write;
    write.kind = hvx::sim::RequestKind::kPropertySet;
    write.set = hvx::sim::kExtendedUnit;
    write.id = 25;
    write.node = 4;
    write.data_in = {1, 0, 0, 0};
    result.log.push_back(write);
    // A copy of the write that differs only in kind. It counts under "property get: 1" but must
    // not be listed among the control writes, of which the JSON test expects exactly 2.
    hvx::sim::LogEntry read = write;
    read.kind = hvx::sim::RequestKind::kPropertyGet;
    result.log.push_back(read);
    hvx::sim::LogEntry privacy;
    privacy.kind = hvx::sim::RequestKind::kPropertySet;
    privacy.set = PROPSETID_VIDCAP_CAMERACONTROL;
    privacy.id = 8;
    // The request is 40 bytes and the value begins at byte 24 with its low byte, so setting that
    // byte to 1 gives "value 1" in the text and 1 in the JSON. The extended control's write has no
    // such decoded value and shows its raw bytes.
    privacy.data_in.assign(40, 0);
    privacy.data_in[24] = 1;  // Value, after the request header
    // A refused write stays in the list of writes, with its status beside it.
    privacy.status = E_INVALIDARG;
    result.log.push_back(privacy);
    hvx::sim::StreamReport stream;
    stream.input_id = 0;
    stream.output_id = 0;
    stream.category = PINNAME_VIDEO_CAPTURE;
    stream.has_format = true;
    // The rate is a fraction. 30000/1001 is printed as it stands, where a whole rate such as 30/1
    // appears in the tool's output as plain "30 fps".
    stream.format = {MFVideoFormat_NV12, 1280, 720, 30000, 1001};
    stream.output_state = DeviceStreamState_Run;
    stream.source_state = DeviceStreamState_Run;
    stream.delivered = 90;
    stream.received = 90;
    // The fields are the count, then the median, 99th percentile and maximum in microseconds. The
    // text rounds to one decimal and 41.25 lies exactly halfway, so it is printed as 41.2, the
    // even neighbour; the jitter of 12.25 below becomes 12.2 in the same way.
    stream.latency = {90, 41.25, 120.5, 300};
    stream.rate = {29.97, 12.25};
    result.session.streams.push_back(stream);
    result.session.events = {
        {"METransformHaveOutput", 90}, {"MEDeviceStreamCreated", 1}, {"MEError", 1}};
    result.session.error_events = {E_OUTOFMEMORY};
    result.session.answer_failures = 1;
    // The fourth field is the value read back and the last the reason why a refusal was expected.
    // The first request has the value 0, which is printed; the second has no value at all, so none
    // is printed.
    result.session.requests.push_back({"privacy get", S_OK, 40, 0, ""});
    result.session.requests.push_back({"method",
                                       HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND),
                                       0,
                                       {},
                                       "the camera has no such method"});
    // With these fields the session counts as a success: the JSON test expects "ok" to be true
    // despite the refused write, the error event, the refused stream change and the expected
    // refusal above. Only a failed step or an entry in problems is shown to change that.
    result.session.can_unload_now = S_OK;
    result.session.unloaded = true;
    result.session.registered = true;
    result.session.activated = true;
    result.session.device_mft_clsid = hvx::sim::kTransformClass;
    result.session.seconds = 3.0;
    result.tool_version = "0.1.0";
    result.module_version = "0.1.0.0";
    // The eight bytes of this integer become the value's data in the host's byte order, and the
    // report turns them back into the number 1.
    const uint64_t one = 1;
    hvx::sim::RegistryValue face{L"SOFTWARE\\Halvex\\DMFT\\X\\HvxSaveProperty", L"EXT_FACEAUTHMODE",
                                 REG_QWORD,
                                 std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&one),
                                                      reinterpret_cast<const uint8_t*>(&one) + 8)};
    result.registry.push_back(face);
    return result;
}

bool HasLine(const std::string& text, const std::string& line) {
    // Matches whole lines only. The newline put before the text lets its first line match too, and
    // the one after the line rejects longer lines: "b" is not found in "ab\n", because "\nb\n"
    // does not occur in "\nab\n". A last line without a newline would not match.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(SessionReportTest, TextShowsEachPart) {
    const std::string text = dmft_session::RenderText(SampleResult());
    // Whole lines, indentation included. Their order and any further lines in the report are not
    // checked, so a new line may be added to the report without touching this list.
    const char* lines[] = {
        "Session of profile \"sample\"",
        "  USB ids            1F3C:7A31",
        // No vendor command in the camera's log: the module learned nothing of the chip.
        "  controller chip    not read (the profile's: 1F3C:7A31)",
        "  firmware revision  not read (the profile's: 0215 / 0001); 2 status reads answered",
        "  device transform   {5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
        "  TSP mode           1 (the extended unit accepted it)",
        "  privacy            status 0, mode 2, state 0",
        "  shutter            none: the camera received no write",
        "  privacy control    visible",
        "What the camera received (3 requests)",
        "  property get: 1",
        "  property set: 2",
        "    extended control 25 (node 4): 01 00 00 00 -> 0x00000000 (S_OK)",
        "    camera_control control 8: value 1 -> 0x80070057 (E_INVALIDARG)",
        "    privacy get -> 0x00000000 (S_OK), value 0",
        ("    method -> 0x80070492 (HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)), as expected: the "
         "camera has no such method"),
        "  input 0 -> output 0  capture  NV12 1280x720 @ 30000/1001 fps  Run",
        "    frames: delivered 90, received 90, dropped 0, missed by the camera 0",
        "    measured: 29.97 fps, jitter 12.2 us",
        "    added latency: median 41.2 us, 99th 120.5 us, max 300.0 us",
        "  METransformHaveOutput: 90",
        "  MEDeviceStreamCreated: 1",
        "  MEError: 1",
        "  MEError status 0x8007000E (E_OUTOFMEMORY)",
        "  stream changes the camera refused: 1",
        "Registry values written (HKCU\\SOFTWARE\\Halvex\\DMFT)",
        "  X\\HvxSaveProperty",  // below the heading's key, not the whole path again
        "    EXT_FACEAUTHMODE    REG_QWORD    1",
        "Module: registered by this run, DllCanUnloadNow 0x00000000 (S_OK), unloaded",
        "Result: the session ran to the end in 3.00 s of frames",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(HasLine(text, line)) << "missing line: " << line << "\n" << text;
    }

    // A step name in failed_step replaces the closing line: the report then names the step and its
    // status in place of the duration.
    dmft_session::SessionResult failed = SampleResult();
    failed.session.failed_step = "InitializeTransform";
    failed.session.status = E_NOTIMPL;
    EXPECT_TRUE(HasLine(dmft_session::RenderText(failed),
                        "Result: InitializeTransform failed with 0x80004001 (E_NOTIMPL)"));

    // What the camera refused or never received is not shown as written; the stream state
    // is the camera's, beside the transform's when they differ.
    dmft_session::SessionResult refused = SampleResult();
    // ERROR_GEN_FAILURE is 31, or 0x1F, and HRESULT_FROM_WIN32 puts it under 0x8007, which gives
    // the 0x8007001F expected below.
    refused.policy.tsp_status = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    // A shutter value of 0 is a write that took place and must be told apart from no write at all,
    // which the first report shows as "none".
    refused.policy.shutter_value = 0;
    refused.policy.shutter_status = S_OK;
    // Only the camera's side stops. The transform's output stays at Run, so the two states differ
    // and the line has to show both.
    refused.session.streams[0].source_state = DeviceStreamState_Stop;
    const std::string refused_text = dmft_session::RenderText(refused);
    for (const char* line :
         {"  TSP mode           1 (the extended unit refused it with 0x8007001F "
          "(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)))",
          "  shutter            0 (the OEM unit accepted it)",
          "  input 0 -> output 0  capture  NV12 1280x720 @ 30000/1001 fps  Stop (the transform's "
          "output: Run)"}) {
        EXPECT_TRUE(HasLine(refused_text, line)) << "missing line: " << line << "\n"
                                                 << refused_text;
    }

    // Activation failed: nothing was loaded.
    dmft_session::SessionResult unregistered = SampleResult();
    // Resetting the whole session also clears registered, activated and unloaded, and with them
    // the module line changes to "not loaded". The class id is put back because the camera still
    // names a transform; only creating it failed.
    unregistered.session = {};
    unregistered.session.device_mft_clsid = hvx::sim::kTransformClass;
    unregistered.session.failed_step = "CoCreateInstance";
    unregistered.session.status = REGDB_E_CLASSNOTREG;
    const std::string unregistered_text = dmft_session::RenderText(unregistered);
    for (const char* line :
         {"Module: not loaded",
          "Result: CoCreateInstance failed with 0x80040154 (REGDB_E_CLASSNOTREG)"}) {
        EXPECT_TRUE(HasLine(unregistered_text, line)) << "missing line: " << line << "\n"
                                                      << unregistered_text;
    }

    // The camera names no device transform: the applications read the source's stream.
    dmft_session::SessionResult direct = SampleResult();
    // The stream entry is kept, so the same numbers are now shown as "source stream 0" with no
    // output beside it, and the module line gives the missing transform as its reason.
    direct.session.device_mft_clsid.reset();
    direct.session.without_transform = true;
    direct.session.activated = false;
    direct.session.registered = false;
    const std::string direct_text = dmft_session::RenderText(direct);
    for (const char* line :
         {"  device transform   none (the camera's device interface has no CameraDeviceMftClsid)",
          "  sent by the pipeline straight to the camera:",
          "  source stream 0  capture  NV12 1280x720 @ 30000/1001 fps  Run",
          "Module: not loaded (no device transform)"}) {
        EXPECT_TRUE(HasLine(direct_text, line)) << "missing line: " << line << "\n" << direct_text;
    }

    // A session that ran to the end is still no success with a problem beneath it.
    dmft_session::SessionResult troubled = SampleResult();
    // Two entries, so the closing line says "2 problems"; a single one is written "1 problem", as
    // the run with the refused stream start shows further down.
    troubled.problems = {{"registry", "the device store could not be read back (error 1015)"},
                         {"vendor commands", "the mutex was refused"}};
    const std::string troubled_text = dmft_session::RenderText(troubled);
    for (const char* line :
         {"Problems", "  registry: the device store could not be read back (error 1015)",
          "  vendor commands: the mutex was refused",
          "Result: the session ran to the end in 3.00 s of frames, but with 2 "
          "problems"}) {
        EXPECT_TRUE(HasLine(troubled_text, line)) << "missing line: " << line << "\n"
                                                  << troubled_text;
    }
    EXPECT_FALSE(troubled.Succeeded());
    // The untroubled report must not have the heading at all, not even above an empty list.
    EXPECT_EQ(text.find("Problems"), std::string::npos);
}

TEST(SessionReportTest, JsonCarriesTheSameFacts) {
    // Parsing throws on malformed output, which fails the test. The object is const, so looking up
    // a key does not insert it as null the way it would in a mutable object; the checks for null
    // therefore need keys that the report really writes.
    const nlohmann::json json = nlohmann::json::parse(dmft_session::RenderJson(SampleResult()));
    EXPECT_EQ(json["format_version"], dmft_session::kReportFormatVersion);
    EXPECT_EQ(json["tool_version"], "0.1.0");
    EXPECT_EQ(json["module_version"], "0.1.0.0");
    EXPECT_EQ(json["profile"], "sample");
    EXPECT_EQ(json["camera"]["usb"]["vid"], "1F3C");
    EXPECT_TRUE(json["camera"]["chip"].is_null());  // not read
    EXPECT_TRUE(json["camera"]["firmware_revision"].is_null());
    EXPECT_EQ(json["camera"]["profile_chip"]["pid"], "7A31");
    // The revision is an array of two strings of four hexadecimal digits, not a number, so its
    // leading zeros survive.
    EXPECT_EQ(json["camera"]["profile_firmware_revision"], nlohmann::json({"0215", "0001"}));
    EXPECT_EQ(json["policy"]["tsp_mode"], 1);
    EXPECT_EQ(json["policy"]["tsp_mode_status"], "0x00000000");
    EXPECT_TRUE(json["policy"]["shutter_status"].is_null());
    // An expected refusal carries its reason here, and a request that expected none has null. A
    // reader can tell the two failures apart without knowing the status codes.
    EXPECT_EQ(json["sent"][1]["expected_refusal"], "the camera has no such method");
    EXPECT_TRUE(json["sent"][0]["expected_refusal"].is_null());
    EXPECT_EQ(json["policy"]["privacy_mode"], 2);
    EXPECT_TRUE(json["policy"]["shutter"].is_null());
    EXPECT_EQ(json["policy"]["privacy_control_hidden"], false);
    EXPECT_EQ(json["camera_received"]["requests"]["property set"], 2);
    ASSERT_EQ(json["camera_received"]["control_writes"].size(), 2u);
    EXPECT_EQ(json["camera_received"]["control_writes"][0]["set"], "extended");
    EXPECT_EQ(json["camera_received"]["control_writes"][0]["data"], "01 00 00 00");
    // Null stands for a write whose data is not decoded into a number. The camera control's write
    // below does have a value, read from byte 24 of its request.
    EXPECT_TRUE(json["camera_received"]["control_writes"][0]["value"].is_null());
    EXPECT_EQ(json["camera_received"]["control_writes"][1]["set"], "camera_control");
    EXPECT_EQ(json["camera_received"]["control_writes"][1]["value"], 1);
    EXPECT_EQ(json["camera_received"]["control_writes"][1]["status"], "0x80070057");
    EXPECT_EQ(json["sent"][1]["status"], "0x80070492");
    ASSERT_EQ(json["streams"].size(), 1u);
    const nlohmann::json& stream = json["streams"][0];
    EXPECT_EQ(stream["type"]["subtype"], "NV12");
    EXPECT_EQ(stream["type"]["fps"], nlohmann::json({30000, 1001}));
    EXPECT_EQ(stream["state"], "Run");
    EXPECT_EQ(stream["transform_state"], "Run");
    EXPECT_EQ(stream["received"], 90);
    // The JSON keeps the measured figures unrounded. The jitter checked next is 12.25 here and
    // 12.2 in the text.
    EXPECT_EQ(stream["latency_us"]["p99"], 120.5);
    EXPECT_EQ(stream["rate"], nlohmann::json::parse(R"({"fps": 29.97, "jitter_us": 12.25})"));
    EXPECT_EQ(json["events"]["METransformHaveOutput"], 90);
    EXPECT_EQ(json["error_events"], nlohmann::json({"0x8007000E"}));
    EXPECT_EQ(json["answer_failures"], 1);
    EXPECT_EQ(json["registry"][0]["type"], "REG_QWORD");
    EXPECT_EQ(json["registry"][0]["data"], "1");
    EXPECT_EQ(json["module"]["unloaded"], true);
    EXPECT_EQ(json["module"]["loaded"], true);
    EXPECT_EQ(json["device_transform"],
              nlohmann::json::parse(
                  R"({"clsid": "{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}", "none": false})"));
    // An untroubled session has an empty array, not null or a missing key, so a reader can go
    // through it without a special case.
    EXPECT_EQ(json["problems"], nlohmann::json::array());
    EXPECT_EQ(json["result"]["ok"], true);

    dmft_session::SessionResult troubled = SampleResult();
    troubled.problems = {{"registry", "2 operations on HKEY_CURRENT_USER failed"}};
    const nlohmann::json bad = nlohmann::json::parse(dmft_session::RenderJson(troubled));
    EXPECT_EQ(
        bad["problems"],
        nlohmann::json::parse(
            R"([{"area": "registry", "detail": "2 operations on HKEY_CURRENT_USER failed"}])"));
    // A session with problems has "ok" false although no step failed and failed_step is blank.
    // Code that reads the report must go by "ok" and not by the step.
    EXPECT_EQ(bad["result"]["ok"], false);
    EXPECT_EQ(bad["result"]["failed_step"], "");
}

TEST(SessionReportTest, RateAndJitterFromArrivals) {
    // Builds frame times with sequence numbers from 1 and -1 for the sample time, which
    // RenderTimestamps shows as a dash. Only the arrivals vary between the cases.
    auto arrivals = [](std::vector<int64_t> ns) {
        std::vector<hvx::sim::FrameTime> times;
        for (size_t i = 0; i < ns.size(); ++i) {
            times.push_back({i + 1, -1, ns[i]});
        }
        return times;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> arrivals_ns;
        double fps;
        double jitter_us;
    };
    // The rate is the number of intervals over the time they span: in the steady case 3 intervals
    // in 0.12 s make 25 fps. With fewer than two frames there is no interval, and both results are
    // 0 instead of a division by zero. In the uneven case a mean and a root-mean-square deviation
    // would both give 10000 us.
    const Case cases[] = {
        {"none", {}, 0, 0},
        {"one frame", {5000}, 0, 0},
        {"steady 25 fps", {0, 40000000, 80000000, 120000000}, 25, 0},
        // Intervals of 30 and 50 ms: 25 fps on average, each 10 ms off.
        {"uneven", {0, 30000000, 80000000, 110000000, 160000000}, 25, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const hvx::sim::FrameRate rate = hvx::sim::MeasureRate(arrivals(c.arrivals_ns));
        EXPECT_DOUBLE_EQ(rate.fps, c.fps);
        EXPECT_DOUBLE_EQ(rate.jitter_us, c.jitter_us);
    }
}

TEST(SessionReportTest, TimestampsHaveAHeaderAndOneLinePerFrame) {
    dmft_session::SessionResult result = SampleResult();
    // Each entry is sequence, sample time in units of 100 ns, and arrival in ns. So 1000000
    // becomes 100000.0 us and 500 becomes 0.5 us, while a sample time of -1 is printed as a dash.
    // 66700250 ns is 66700.25 us, halfway again, and is printed as 66700.2. The jump from sequence
    // 1 to 3 is passed on as it is.
    result.session.streams[0].frame_times = {{1, 1000000, 500}, {3, -1, 66700250}};
    hvx::sim::StreamReport custom;  // kept no frames
    custom.input_id = 1;
    // The second stream must add nothing to the file, neither a line nor a gap.
    result.session.streams.push_back(custom);
    EXPECT_EQ(dmft_session::RenderTimestamps(result),
              "stream\tsequence\tsample_time_us\tarrival_us\n"
              "0\t1\t100000.0\t0.5\n"
              "0\t3\t-\t66700.2\n");
}

TEST(SessionReportTest, RegistryDataAsText) {
    struct Case {
        DWORD type;
        std::vector<uint8_t> data;
        const char* text;
    };
    // Numbers are read with the low byte first: the 1 at index 4 of the QWORD stands for 2 to the
    // power 32, hence 4294967296. Data whose length does not fit its type falls back to plain
    // bytes, so damaged values can still be seen in the report.
    const Case cases[] = {
        {REG_DWORD, {3, 0, 0, 0}, "3"},      {REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}, "4294967296"},
        {REG_DWORD, {3, 0}, "03 00"},  // not a whole DWORD
        {REG_BINARY, {0xAB, 0x01}, "AB 01"}, {REG_SZ, {}, "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dmft_session::RegistryDataText({L"k", L"v", c.type, c.data}), c.text);
    }
    std::wstring text = L"Ab";
    // Three characters are copied, "A", "b" and the terminator, since registry strings are usually
    // stored with it. The text must come out without the terminator. The bytes are taken through
    // the pointers, so their number follows the width wchar_t has in this build.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.c_str()),
                               reinterpret_cast<const uint8_t*>(text.c_str() + 3));
    EXPECT_EQ(dmft_session::RegistryDataText({L"k", L"v", REG_SZ, bytes}), "\"Ab\"");
}

TEST(SnapshotTest, ConvertsEachSubtype) {
    struct Case {
        const char* name;
        hvx::sim::MediaFormat format;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> rgb;
    };
    // The expected colours fix the conversion as BT.601 with limited range: luma 235 is white and
    // 16 is black when both chroma bytes are 128, and the triple 81, 90, 240 is pure red. In the
    // two-pixel YUY2 frame both pixels share one chroma pair.
    const Case cases[] = {
        // 2x2 NV12: four luma bytes, then one Cb Cr pair.
        {"NV12 white and black",
         {MFVideoFormat_NV12, 2, 2},
         {235, 16, 235, 16, 128, 128},
         {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
        {"NV12 red",
         {MFVideoFormat_NV12, 2, 2},
         {81, 81, 81, 81, 90, 240},
         {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}},
        // 2x1 YUY2: Y0 Cb Y1 Cr.
        {"YUY2", {MFVideoFormat_YUY2, 2, 1}, {16, 128, 235, 128}, {0, 0, 0, 255, 255, 255}},
        // 2x1 RGB32: B G R X.
        {"RGB32", {MFVideoFormat_RGB32, 2, 1}, {1, 2, 3, 0xFF, 4, 5, 6, 0xFF}, {3, 2, 1, 6, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(dmft_session::FrameToRgb(c.format, c.frame, &rgb));
        EXPECT_EQ(rgb, c.rgb);
        // One byte less than the format needs must be refused, so that the conversion never reads
        // past the end of the frame. For 2x2 NV12 the full size is 4 luma and 2 chroma bytes, and
        // 5 are not enough.
        std::vector<uint8_t> short_frame(c.frame.begin(), c.frame.end() - 1);
        EXPECT_FALSE(dmft_session::FrameToRgb(c.format, short_frame, &rgb));
    }
    std::vector<uint8_t> rgb;
    // MJPG frames are compressed and have no conversion here. The buffer is a generous 64 bytes,
    // so the refusal comes from the subtype and not from a short frame.
    EXPECT_FALSE(
        dmft_session::FrameToRgb({MFVideoFormat_MJPG, 2, 2}, std::vector<uint8_t>(64), &rgb));
}

TEST(SnapshotTest, WritesAPngThatReadsBackExactly) {
    TempFolder folder;
    const std::string path = (folder.path() / "frame.png").string();
    // Twelve bytes, three for each of the 2x2 pixels. They are all different, so swapped channels,
    // rows or columns would show in the comparison.
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 250, 251, 252};
    std::string reason;
    ASSERT_TRUE(dmft_session::WritePng(path, 2, 2, rgb, &reason)) << reason;

    png_image image = {};
    // libpng's simplified reader wants a zeroed structure with the version filled in before the
    // first call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    // The format is set between the two read calls: the first one fills in the file's own format,
    // and this asks the second to deliver plain RGB. PNG_IMAGE_SIZE depends on it, so the buffer
    // can only be sized afterwards.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr), 0);
    EXPECT_EQ(back, rgb);

    // The parent folder does not exist. WritePng does not create it, but fails and says why.
    EXPECT_FALSE(
        dmft_session::WritePng((folder.path() / "missing" / "x.png").string(), 2, 2, rgb, &reason));
    EXPECT_FALSE(reason.empty());
}

// The program itself, in a temporary folder that is its TMPDIR as well.
class SessionToolTest : public ::testing::Test {
  protected:
    dmft_test::ProcessResult Tool(std::vector<std::string> args) {
        // The tool is steered to the test's own folder through both variables. The "env" folder is
        // not created here, so a run that put its registry there would be noticed by the tests
        // that compare Entries().
        args.insert(args.begin(), DMFT_SESSION_PATH);
        return dmft_test::RunProcess(args, {{"TMPDIR", temp_.path().string()},
                                            {"HVX_REGISTRY_DIR", (temp_.path() / "env").string()}});
    }
    // Runs the tool for text, then again with --json: both end with `exit_code` and the text
    // holds every one of `lines`. Answers the JSON report.
    nlohmann::json TextAndJson(std::vector<std::string> args, int exit_code,
                               const std::vector<std::string>& lines) {
        // The arguments are held by value, so the added --json stays in this helper. The tool runs
        // twice, and each run has to reach the same exit code by itself; anything left by the
        // first is still there for the second.
        const dmft_test::ProcessResult text = Tool(args);
        EXPECT_EQ(text.exit_code, exit_code) << text.output;
        for (const std::string& line : lines) {
            EXPECT_TRUE(HasLine(text.output, line)) << "missing line: " << line << "\n"
                                                    << text.output;
        }
        args.push_back("--json");
        const dmft_test::ProcessResult json = Tool(args);
        EXPECT_EQ(json.exit_code, exit_code);
        // The whole captured output has to be one JSON document; a stray message before or after
        // it makes the parser throw and fails the test.
        return nlohmann::json::parse(json.output);
    }
    std::vector<std::string> Entries() {
        std::vector<std::string> names;
        // A directory is listed in no particular order. The tests here compare against one name at
        // most; a test that expects several would have to sort them first.
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // GoogleTest makes a new fixture object for each test, so every test starts with an empty
    // folder.
    TempFolder temp_;
};

TEST_F(SessionToolTest, BadInputGivesOneMessageAndWritesNothing) {
    const std::string bad_json = (temp_.path() / "bad.json").string();
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the tool starts. 70000 lies above 65535, the largest value 16 bits can hold.
    std::ofstream(bad_json) << "{ \"camera\": { \"usb\": { \"pid\": 70000 } } }";
    const std::string registry = (temp_.path() / "registry").string();
    const std::string snapshot = (temp_.path() / "snapshot").string();
    // What is not a profile file, kept apart from the folder the tool may write to.
    TempFolder nodes;
    const std::string folder = (nodes.path() / "folder.json").string();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = (nodes.path() / "fifo.json").string();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The tool
    // has to find out what it is before it tries to read, or this case would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (nodes.path() / "big.json").string();  // sparse
    std::ofstream(big) << "{}";
    // One byte above the limit: 16 MiB is 16777216 bytes and the file gets 16777217. Extending it
    // with truncate writes no data, so it takes up hardly any disk space.
    ASSERT_EQ(truncate(big.c_str(), (off_t{16} << 20) + 1), 0);
    // More output streams than the pipeline runs: refused before the session, not in it.
    const std::string nine = (nodes.path() / "nine.json").string();
    {
        // The inner block closes the file before the tool reads it. Nine streams are one more than
        // the pipeline runs, which makes this the smallest count that must be refused.
        std::ofstream out(nine);
        out << R"({"camera": {"streams": [)";
        for (int i = 0; i < 9; ++i) {
            out << (i > 0 ? ", " : "")
                << R"({"types": [{"subtype": "NV12", "width": 64, "height": 48}]})";
        }
        out << "]}}";
    }
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    // A case with blank output has its wording left open and must only produce a single line. The
    // last case spans several lines, because it lists what the camera offers so that the user can
    // choose.
    const Case cases[] = {
        {{"--frames", "0"},
         "dmft-session: --frames: \"0\" is not a number of frames from 1 to 1000000\n"
         "Try 'dmft-session --help'.\n"},
        {{"--profile", bad_json},
         "dmft-session: bad profile: " + bad_json +
             ": camera.usb.pid: 70000 is outside 0..65535\n"},
        {{"--profile", (temp_.path() / "absent.json").string()}, ""},
        {{"--profile", folder},
         "dmft-session: bad profile: " + folder + ": it is a directory, not a regular file\n"},
        {{"--profile", "/dev/zero"},
         "dmft-session: bad profile: /dev/zero: it is a device, not a regular file\n"},
        {{"--profile", fifo},
         "dmft-session: bad profile: " + fifo + ": it is a FIFO, not a regular file\n"},
        {{"--profile", nine},
         "dmft-session: bad profile: " + nine +
             ": camera.streams: 9 streams with types that are not custom would become output "
             "streams; the pipeline runs at most 8\n"},
        {{"--profile", big},
         "dmft-session: bad profile: " + big +
             ": larger than 16 MiB, the most a profile may hold\n"},
        {{"--stream-type", "4000x4000"},
         "dmft-session: --stream-type: no stream of the camera offers 4000x4000; the camera "
         "offers:\n  stream 0: NV12:1280x720@30 NV12:640x480@30 NV12:1920x1080@30 "
         "NV12:640x360@15 YUY2:640x480@30 YUY2:1280x720@10\n"
         "Try 'dmft-session --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        // Both folders are requested on every command line although neither exists. A tool that
        // created them before it had checked its input would leave an entry behind, which the
        // check at the end of the loop would find.
        args.insert(args.end(), {"--registry", registry, "--snapshot", snapshot});
        const dmft_test::ProcessResult result = Tool(args);
        // Status 2 stands for input refused before a session began. A session that ran and failed
        // ends with 1, as the later tests show.
        EXPECT_EQ(result.exit_code, 2);
        if (!c.output.empty()) {
            EXPECT_EQ(result.output, c.output);
        } else {
            EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1)
                << result.output;
        }
        EXPECT_EQ(Entries(), std::vector<std::string>({"bad.json"}));
    }
}

TEST_F(SessionToolTest, HelpShowsUsage) {
    // Help is a success and not a usage error: the exit status is 0, and the output is the usage
    // text with nothing around it.
    const dmft_test::ProcessResult result = Tool({"--help"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, dmft_session::Usage());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(SessionToolTest, ARunLeavesNothingBehindUnlessAsked) {
    const dmft_test::ProcessResult fresh = Tool({"--frames", "3"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.output;
    EXPECT_NE(fresh.output.find("\nResult: the session ran to the end in "), std::string::npos)
        << fresh.output;
    EXPECT_TRUE(Entries().empty());  // the run's registry folder is gone

    // A kept registry keeps the registration: only the first run registers the module.
    const fs::path kept = temp_.path() / "kept";
    // The same folder serves both passes. The first run finds it missing and registers the module;
    // the second finds that registration and must not claim it as its own.
    for (const bool registers : {true, false}) {
        SCOPED_TRACE(registers ? "first run" : "second run");
        const dmft_test::ProcessResult run = Tool({"--frames", "3", "--registry", kept.string()});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.output.find("Module: registered by this run") != std::string::npos, registers)
            << run.output;
    }
    EXPECT_FALSE(fs::is_empty(kept));
}

// The hives hold the user's settings: a registry folder the run makes, and each folder above
// it that it makes, is the user's alone, whatever the umask.
TEST_F(SessionToolTest, AKeptRegistryFolderIsTheUsersAlone) {
    const fs::path kept = temp_.path() / "kept" / "registry";
    // With a umask of 0, which the child inherits, a folder made with common default permissions
    // would be open to everyone, so only permissions set by the tool itself can give 0700. The old
    // mask is put back right after the run, before a failed assertion could leave the test early.
    const mode_t mask = umask(0);
    const dmft_test::ProcessResult run = Tool({"--frames", "1", "--registry", kept.string()});
    umask(mask);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const fs::path& folder : {kept.parent_path(), kept}) {
        SCOPED_TRACE(folder.string());
        struct stat st = {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits as well, so the folder must have
        // exactly the owner's three permissions and nothing else.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// The device transform comes from the camera's device interface key, which the tool writes
// from the profile: the module's class, none, or a class no registry knows.
TEST_F(SessionToolTest, TheCameraNamesItsDeviceTransform) {
    const std::string other = (temp_.path() / "other.json").string();
    std::ofstream(other)
        << R"({"camera": {"device_mft_clsid": "{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}"}})";
    struct Case {
        std::string profile;
        int exit_code;
        std::vector<std::string> lines;
        const char* device_transform;  // JSON
        bool loaded;
        const char* failed_step;
        const char* status;
    };
    // A camera without a transform is a valid setup: it exits with 0 and still delivers its
    // frames. A class that cannot be created fails with 1 and leaves the module unloaded. The two
    // are told apart in the JSON by "none", since neither of them loads anything.
    const Case cases[] = {
        {"",
         0,
         {"  device transform   {5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
          "Module: registered by this run, DllCanUnloadNow 0x00000000 (S_OK), unloaded"},
         R"({"clsid": "{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}", "none": false})",
         true,
         "",
         "0x00000000"},
        {std::string(HVX_SIM_PROFILE_DIR) + "/no-device-transform.json",
         0,
         {"  device transform   none (the camera's device interface has no CameraDeviceMftClsid)",
          "  source stream 0  capture  NV12 1280x720 @ 30 fps  Run",
          "    frames: delivered 3, received 3, dropped 0, missed by the camera 0",
          "Module: not loaded (no device transform)"},
         R"({"clsid": null, "none": true})",
         false,
         "",
         "0x00000000"},
        {other,
         1,
         {"  device transform   {0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}", "Module: not loaded",
          "Result: CoCreateInstance failed with 0x80040154 (REGDB_E_CLASSNOTREG)"},
         R"({"clsid": "{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}", "none": false})",
         false,
         "CoCreateInstance",
         "0x80040154"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        std::vector<std::string> args = {"--frames", "3"};
        if (!c.profile.empty()) {
            args.insert(args.end(), {"--profile", c.profile});
        }
        const nlohmann::json json = TextAndJson(args, c.exit_code, c.lines);
        // Both sides are parsed before they are compared, so the order of keys and the spacing in
        // the report do not matter.
        EXPECT_EQ(json["device_transform"], nlohmann::json::parse(c.device_transform));
        EXPECT_EQ(json["module"]["loaded"], c.loaded);
        EXPECT_EQ(json["result"]["failed_step"], c.failed_step);
        EXPECT_EQ(json["result"]["status"], c.status);
        // other.json was written by the test itself. After the two runs of each case no registry
        // folder may have joined it.
        EXPECT_TRUE(Entries() == std::vector<std::string>{"other.json"});  // nothing left
    }
}

TEST_F(SessionToolTest, SnapshotOfEachOutputStream) {
    const fs::path snapshot = temp_.path() / "snapshot";
    // The size and subtype are one of the types that the default camera offers, and differ from
    // the 1280x720 NV12 it uses when nothing is asked for, so the picture also proves that the
    // request was followed.
    const dmft_test::ProcessResult result =
        Tool({"--frames", "2", "--stream-type", "640x480,YUY2", "--snapshot", snapshot.string()});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    const std::string path = (snapshot / "stream-0.png").string();
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
    // The last of two frames is frame 1 of the camera's pattern.
    const hvx::sim::MediaFormat format{MFVideoFormat_YUY2, 640, 480};
    std::vector<uint8_t> frame(hvx::sim::FrameBytes(MFVideoFormat_YUY2, 640, 480));
    // Frames are numbered from 0, so the second and last one is number 1. The expected picture
    // goes through the same FrameToRgb as the snapshot, so this checks which frame was saved and
    // how, while the colours themselves are checked in SnapshotTest.
    hvx::sim::FillPattern(MFVideoFormat_YUY2, 640, 480, 1, frame.data());
    std::vector<uint8_t> expected;
    ASSERT_TRUE(dmft_session::FrameToRgb(format, frame, &expected));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two buffers of 921600 bytes each
    // (640 x 480 x 3).
    EXPECT_TRUE(pixels == expected);
}

// Interrupted, a run still removes the registry folder it made, and ends by the signal it got
// so that its caller sees the interruption.
TEST_F(SessionToolTest, AnInterruptedRunRemovesItsRegistryFolder) {
    using namespace std::chrono_literals;
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // A search that may only match at position 0 is a test for a prefix. The inherited
            // settings of both variables are dropped before the new ones are added, because with
            // duplicates in the environment it is not certain which one the child would read.
            if (text.rfind("TMPDIR=", 0) != 0 && text.rfind("HVX_REGISTRY_DIR=", 0) != 0) {
                variables.push_back(text);
            }
        }
        variables.push_back("TMPDIR=" + temp_.path().string());
        variables.push_back("HVX_REGISTRY_DIR=" + (temp_.path() / "env").string());
        // The pointers are gathered only once the list of strings is complete. Adding another
        // string could move the earlier ones in memory and leave these pointers dangling. The
        // array must end with a null pointer, as must argv below.
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        // The strings are named variables because argv needs writable characters that live until
        // the spawn. Sixty seconds is longer than the 30 seconds the loop below may sleep before
        // the signal, so the run should not end by itself first.
        std::string tool = DMFT_SESSION_PATH, option = "--seconds", seconds = "60";
        char* argv[] = {tool.data(), option.data(), seconds.data(), nullptr};
        // Default dispositions and nothing blocked, whatever the test runner has.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t both;
        sigemptyset(&none);
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &both);
        // Without these flags the mask and the default actions set above would be ignored. Were
        // SIGINT ignored in the test runner, for instance, the child would inherit that.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not report through errno, so that
        // value is what strerror gets. The actions and attributes are released before the
        // assertion, which may leave the test.
        const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(spawned, 0) << std::strerror(spawned);

        // Under way once its folder holds the hives; then a little into the frames.
        bool under_way = false;
        // Polls for up to 30 seconds, 1500 times 20 ms. A folder that exists but is still empty
        // does not count, since a signal at that point would not test the removal of files already
        // written.
        for (int i = 0; i < 1500 && !under_way; ++i) {
            for (const auto& entry : fs::directory_iterator(temp_.path())) {
                under_way =
                    under_way || (entry.path().filename().string().rfind("dmft-session-", 0) == 0 &&
                                  !fs::is_empty(entry.path()));
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(under_way);
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(kill(pid, number), 0);

        // A hang guard only: the run is stopped for good after a minute.
        int status = 0;
        pid_t done = 0;
        // WNOHANG makes waitpid return 0 while the child is running and its pid once it has ended.
        // The loop gives it 600 times 100 ms, one minute, to clean up and stop.
        for (int i = 0; i < 600 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie is left for the rest of the test
            // process.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the run did not end";
        }
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        // The signal number may only be read from a status that reports death by a signal, hence
        // the condition. A tool that caught the signal, cleaned up and then called exit would fail
        // the check above.
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, number);
        // The folder has to be empty again in any case, since the next signal's run looks for a
        // new registry folder in the same place.
        EXPECT_EQ(Entries(), std::vector<std::string>());
    }
}

// Steps that all answered success are no success when something beneath the module failed:
// the module only traces those failures, the report names them and the exit status is 1.
TEST_F(SessionToolTest, ADamagedUserHiveFailsTheSession) {
    const fs::path registry = temp_.path() / "damaged";
    fs::create_directories(registry);
    // 8192 letters are no SQLite database, which would begin with a fixed header. The file exists
    // and can be read, so the failure is one of damaged content and not of a missing file.
    std::ofstream(registry / "HKCU.sqlite") << std::string(8192, 'x');
    const dmft_test::ProcessResult text = Tool({"--frames", "3", "--registry", registry.string()});
    EXPECT_EQ(text.exit_code, 1) << text.output;
    EXPECT_NE(text.output.find("\nProblems\n  registry: "), std::string::npos) << text.output;
    // The search starts after the number of failed operations, so the test does not depend on how
    // many registry calls the module makes.
    EXPECT_NE(text.output.find(" operations on HKEY_CURRENT_USER failed, the first with error 1015 "
                               "(ERROR_REGISTRY_CORRUPT)\n"),
              std::string::npos)
        << text.output;
    EXPECT_TRUE(HasLine(text.output,
                        "  registry: the device store could not be read back: error 1015 "
                        "(ERROR_REGISTRY_CORRUPT)"))
        << text.output;
    // The session itself still ran through, so the exit status of 1 comes from the problems alone.
    EXPECT_NE(text.output.find("\nResult: the session ran to the end in "), std::string::npos);

    const dmft_test::ProcessResult json =
        Tool({"--frames", "3", "--registry", registry.string(), "--json"});
    EXPECT_EQ(json.exit_code, 1);
    const nlohmann::json report = nlohmann::json::parse(json.output);
    // Two separate entries: the operations that failed during the session, and the tool's own
    // attempt to read the device store back afterwards. The second run finds the same two, so the
    // first has not replaced the damaged file.
    EXPECT_EQ(report["problems"].size(), 2u);
    EXPECT_EQ(report["result"]["ok"], false);
}

// The report says what the camera accepted, refused or never received, and what the module
// read from it, from the camera's own log; a negotiated stream that delivered nothing fails
// the session and is named with its reason.
TEST_F(SessionToolTest, TheReportSaysWhatTheCameraDid) {
    const std::string no_start = (temp_.path() / "no-start.json").string();
    std::ofstream(no_start)
        << R"({"camera":{"faults":[{"request":"stream_state","status":"0x80070005","times":0}]}})";
    struct Case {
        std::string profile;
        int exit_code;
        std::vector<std::string> lines;
        const char* json_tsp_status;
        bool json_chip_read;
        const char* json_state;
    };
    // The cases mark where a failure begins. Units that refuse the TSP mode and the firmware query
    // are reported, yet the session still exits with 0, because its frames arrived. A stream that
    // was set up but delivered nothing exits with 1, and its problem line carries the camera's own
    // status.
    const Case cases[] = {
        {"",
         0,
         {"  controller chip    1F3C:7A31 (read from the camera)",
          "  firmware revision  0215 / 0001 (read from the camera); 2 status reads answered",
          "  TSP mode           1 (the extended unit accepted it)",
          "  input 0 -> output 0  capture  NV12 1280x720 @ 30 fps  Run"},
         "0x00000000",
         true,
         "Run"},
        {std::string(HVX_SIM_PROFILE_DIR) + "/failing-units.json",
         0,
         {"  controller chip    not read (the profile's: 1F3C:7A31)",
          "  firmware revision  not read (the profile's: 0215 / 0001); 0 status reads answered",
          "  TSP mode           1 (the extended unit refused it with 0x8007001F "
          "(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)))"},
         "0x8007001F",
         false,
         "Run"},
        {no_start,
         1,
         {"  input 0 -> output 0  capture  NV12 1280x720 @ 30 fps  Stop (the transform's output: "
          "Run)",
          "  streams: output 0 delivered no frame: the camera refused to start its stream (input "
          "0) with 0x80070005 (E_ACCESSDENIED)",
          "Result: the session ran to the end in 0.00 s of frames, but with 1 problem"},
         "0x00000000",
         true,
         "Stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        std::vector<std::string> args = {"--frames", "2"};
        if (!c.profile.empty()) {
            args.insert(args.end(), {"--profile", c.profile});
        }
        const nlohmann::json json = TextAndJson(args, c.exit_code, c.lines);
        EXPECT_EQ(json["policy"]["tsp_mode_status"], c.json_tsp_status);
        // The chip is an object only when it was read from the camera, and null otherwise; the
        // profile's ids are kept under a key of their own and are never passed off as read.
        EXPECT_EQ(json["camera"]["chip"].is_object(), c.json_chip_read);
        EXPECT_EQ(json["streams"][0]["state"], c.json_state);
        EXPECT_EQ(json["result"]["ok"], c.exit_code == 0);
    }
}

// --timestamps writes every frame each output stream received, in order of arrival, and the
// JSON report names its format and versions.
TEST_F(SessionToolTest, TimestampsFileAndVersions) {
    const fs::path times = temp_.path() / "times.tsv";
    const dmft_test::ProcessResult run =
        Tool({"--frames", "4", "--json", "--timestamps", times.string(), "--profile",
              std::string(HVX_SIM_PROFILE_DIR) + "/two-streams-custom.json"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const nlohmann::json json = nlohmann::json::parse(run.output);
    EXPECT_EQ(json["format_version"], dmft_session::kReportFormatVersion);
    EXPECT_EQ(json["tool_version"], dmft_session::ToolVersion());
    EXPECT_EQ(json["module_version"], dmft_session::ModuleVersion(L""));
    EXPECT_GT(json["streams"][0]["rate"]["fps"].get<double>(), 0.0);

    std::ifstream file(times);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line, "stream\tsequence\tsample_time_us\tarrival_us");
    // Sequence numbers start at 1 and must rise by one without a gap. After the four requested
    // frames the counter stands at 5, which is checked below the loop and also catches a file with
    // too few lines.
    uint64_t expected_sequence = 1;
    double last_arrival = -1;
    while (std::getline(file, line)) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        // Starting values that no good line would have, so a field left unread cannot pass for a
        // real one.
        uint32_t stream = 99;
        uint64_t sequence = 0;
        double sample_us = -1;
        double arrival_us = -1;
        // All four fields must be numbers. A frame without a sample time has a dash there, which
        // stops the extraction and fails the test.
        ASSERT_TRUE(fields >> stream >> sequence >> sample_us >> arrival_us);
        EXPECT_EQ(stream, 0u);  // the custom stream has no output and no line
        EXPECT_EQ(sequence, expected_sequence++);
        EXPECT_GE(sample_us, 0.0);  // stamped
        EXPECT_GE(arrival_us, last_arrival);
        last_arrival = arrival_us;
    }
    EXPECT_EQ(expected_sequence, 5u);

    // A file that cannot be written fails the run after the report.
    const dmft_test::ProcessResult bad =
        Tool({"--frames", "1", "--timestamps", (temp_.path() / "none" / "t.tsv").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.output.find("dmft-session: cannot write "), std::string::npos) << bad.output;
}

// The chip ids and revision count as read only from a status query whose every step
// succeeded: the module discards the answers of one that failed.
TEST(SessionReportTest, FirmwareIsWhatTheModuleRead) {
    using hvx::sim::LogEntry;
    using hvx::sim::RequestKind;
    // Builds the write that comes before each answer. In the cases below, offset 0 goes with the
    // chip ids and offset 10 with the revision, and a write with flag 0xFF follows a step that
    // failed.
    auto record = [](uint8_t flag, uint8_t offset, HRESULT status = S_OK) {
        LogEntry entry;
        entry.kind = RequestKind::kPropertySet;
        entry.set = hvx::sim::kVendorCommandUnit;
        entry.id = 10;
        entry.data_in = {flag, flag == 0 ? uint8_t{0xCD} : uint8_t{0}, offset, 0, 8, 0, 0, 0};
        entry.status = status;
        return entry;
    };
    // Builds the matching read, with control id 11 where the write has id 10. A failed read is
    // logged with no bytes.
    auto answer = [](std::vector<uint8_t> bytes, HRESULT status = S_OK) {
        LogEntry entry;
        entry.kind = RequestKind::kPropertyGet;
        entry.set = hvx::sim::kVendorCommandUnit;
        entry.id = 11;
        entry.data_out = std::move(bytes);
        entry.status = status;
        return entry;
    };
    // The numbers are stored with the low byte first: 3C 1F is 0x1F3C and 31 7A is 0x7A31. In the
    // next array 15 02 is 0x0215 and 01 00 is 0x0001.
    const std::vector<uint8_t> ids = {0x3C, 0x1F, 0x31, 0x7A, 0, 0, 0, 0};
    const std::vector<uint8_t> revision = {0x15, 0x02, 0x01, 0x00, 0, 0, 0, 0};
    const HRESULT failed = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    struct Case {
        const char* name;
        std::vector<LogEntry> log;
        bool read;
    };
    // A query counts only as a whole. In the third case the revision was answered properly but the
    // first write had been refused, so nothing is taken from it. A complete query is not undone by
    // a later one that fails.
    const Case cases[] = {
        {"complete", {record(0, 0), answer(ids), record(0, 10), answer(revision)}, true},
        {"second read failed",
         {record(0, 0), answer(ids), record(0, 10), answer({}, failed), record(0xFF, 0)},
         false},
        {"first write refused",
         {record(0, 0, failed), record(0xFF, 0), record(0, 10), answer(revision)},
         false},
        {"a later query failed after a complete one",
         {record(0, 0), answer(ids), record(0, 10), answer(revision), record(0, 0),
          answer({}, failed), record(0xFF, 0)},
         true},
        {"nothing sent", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<hvx::sim::FirmwareAnswers> read = hvx::sim::ReadFirmwareAnswers(c.log);
        // The assertion leaves the test when the two disagree. The check below is still needed,
        // because most of the cases rightly have no answers to look into.
        ASSERT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(read->chip_vid, 0x1F3C);
            EXPECT_EQ(read->chip_pid, 0x7A31);
            EXPECT_EQ(read->revision, 0x0215);
            EXPECT_EQ(read->revision2, 0x0001);
        }
    }
}

// name -> value from the platform's facts file and the layer's own error headers
// (HVX_HR / HVX_MF_HR / HVX_ERR lines).
std::map<std::string, uint32_t> KnownConstants() {
    std::map<std::string, uint32_t> known;
    std::ifstream facts(HVX_CONSTANTS_TSV);
    std::string name;
    std::string value;
    std::string source;
    // The rest of each line is read into source, so the next name is taken from the start of the
    // following line even when that column contains spaces. Rows whose value does not begin with
    // 0x are passed over.
    while (facts >> name >> value && std::getline(facts, source)) {
        if (value.rfind("0x", 0) == 0) {
            known[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        }
    }
    for (const char* header : {"winerror.h", "mferror.h"}) {
        std::ifstream in(std::string(HVX_PLATFORM_INCLUDE) + "/" + header);
        std::string line;
        while (std::getline(in, line)) {
            for (const char* macro : {"HVX_HR(", "HVX_MF_HR(", "HVX_ERR("}) {
                // The macro has to stand at the very start of the line, which leaves out its own
                // #define and any mention inside a comment.
                if (line.rfind(macro, 0) == 0 && line.find(',') != std::string::npos) {
                    const size_t open = std::strlen(macro);
                    const size_t comma = line.find(',');
                    // emplace keeps an entry that is already there, so the facts file wins where
                    // both sources define a name. From a line such as "HVX_HR(E_NOTIMPL,
                    // 0x80004001)" it takes the text between the bracket and the comma as the
                    // name. Base 0 accepts decimal and hexadecimal numbers, and the conversion
                    // stops at the closing bracket.
                    known.emplace(
                        line.substr(open, comma - open),
                        static_cast<uint32_t>(std::stoul(line.substr(comma + 1), nullptr, 0)));
                }
            }
        }
    }
    return known;
}

TEST(StatusNamesTest, AgreeWithThePlatformsValues) {
    const std::map<std::string, uint32_t> known = KnownConstants();
    // An unreadable file only yields fewer entries and no error, so these two names are asked for
    // first. Their absence points to a source that was not read, before the tables are blamed.
    ASSERT_GT(known.count("E_NOTIMPL"), 0u);
    ASSERT_GT(known.count("ERROR_SET_NOT_FOUND"), 0u);
    // Both tables are reached through functions of the same type, which return the first row and
    // store the number of rows in count.
    for (auto table : {hvx::sim::StatusTable, hvx::sim::ErrorTable}) {
        size_t count = 0;
        const hvx::sim::StatusName* rows = table(&count);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(rows[i].name);
            const auto found = known.find(rows[i].name);
            // This has to be an assertion that leaves the test, because the next line reads
            // through the iterator it checks.
            ASSERT_NE(found, known.end()) << "a name neither the platform nor the layer defines";
            EXPECT_EQ(found->second, rows[i].value);
        }
    }
    const struct {
        HRESULT status;
        const char* text;
    } cases[] = {
        {HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND),
         "0x80070492 (HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND))"},
        {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "0x80070490 (HRESULT_FROM_WIN32(ERROR_NOT_FOUND))"},
        {REGDB_E_CLASSNOTREG, "0x80040154 (REGDB_E_CLASSNOTREG)"},
        {E_ACCESSDENIED, "0x80070005 (E_ACCESSDENIED)"},  // its own name before the Win32 one
        {MF_E_SHUTDOWN, "0xC00D3E85 (MF_E_SHUTDOWN)"},
        {static_cast<HRESULT>(0x8FFFFFFF), "0x8FFFFFFF"},
        {static_cast<HRESULT>(0x8007FFFF), "0x8007FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hvx::sim::StatusText(c.status), c.text);
    }
    // Plain Win32 errors are written in decimal, unlike the statuses above, and an unknown one is
    // again left as the number alone.
    EXPECT_EQ(hvx::sim::ErrorText(1015), "1015 (ERROR_REGISTRY_CORRUPT)");
    EXPECT_EQ(hvx::sim::ErrorText(77777), "77777");
}

// An object of the wrong size under the vendor-command mutex's name: the module refuses it
// and disables its exchange with the firmware, and the session says so.
class SessionVendorMutexTest : public SessionToolTest {};

TEST_F(SessionVendorMutexTest, AForeignObjectDisablesTheExchangeAndFailsTheSession) {
    const std::string name =
        hvx::kernel_testing::NamedMutexSharedMemoryName(dmft_session::kVendorCommandMutex);
    ASSERT_FALSE(name.empty());
    // O_EXCL makes the call fail if the object already exists, so the test never shrinks or
    // removes a mutex that another process is using.
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    // Removes the name however the test ends, including through a failed assertion. It is set up
    // only after the object was created here, so it cannot remove someone else's.
    struct Unlink {
        std::string name;
        ~Unlink() { shm_unlink(name.c_str()); }
    } unlink_at_end{name};
    // Three bytes are the wrong size that the module has to notice. Closing the descriptor
    // afterwards does not remove the object; its name lasts until shm_unlink, so the tool still
    // finds it.
    ASSERT_EQ(ftruncate(fd, 3), 0);
    close(fd);

    const dmft_test::ProcessResult result = Tool({"--frames", "3"});
    // The session goes on without the exchange but does not count as a success. The firmware line
    // below then shows 0 answered reads and falls back to naming the profile's values.
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(
        HasLine(result.output,
                "  vendor commands: the mutex \"QvDMFT_Sync_ExtUnitCmd\" could not be made, "
                "error 6 (ERROR_INVALID_HANDLE): the exchange with the camera's firmware "
                "was disabled"))
        << result.output;
    EXPECT_TRUE(HasLine(result.output,
                        "  firmware revision  not read (the profile's: 0215 / 0001); "
                        "0 status reads answered"))
        << result.output;
}

}  // namespace
