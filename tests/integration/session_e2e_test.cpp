// A whole camera session per example profile, through the loaded module as the pipeline
// reaches it (registration, COM activation, unloading): every frame delivered is received
// once, as the same object and in order; no MEError; the policy outcome, what the camera
// received and the registry values are those the vendor policies give for that profile.
// This executable does not link the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ksmedia.h>
#include <windows.h>

#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/camera.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/machine.h"
#include "hvxsim/pipeline.h"

namespace {

namespace fs = std::filesystem;
using hvx::sim::SessionReport;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// What the vendor policies give for one example profile.
struct Expected {
    const char* file;                  // in sim/profiles; empty: the built-in profile
    std::optional<uint32_t> tsp_mode;  // written to control 25 of the extended unit
    std::optional<uint32_t> shutter;   // written to control 2 of the OEM unit
    uint32_t privacy_status;
    bool privacy_hidden;
    bool firmware_reached;  // the chip ids were asked with the vendor command records
    size_t outputs;
    bool no_shutter = false;      // the machine's privacy-shutter values removed
    HRESULT write_status = S_OK;  // the camera's answer to the TSP mode or shutter write
};

// Privacy mode 2 and state 0 everywhere: no profile stores a mode of its own.
const Expected kProfiles[] = {
    // The built-in camera and machine (what scripts/run shows): not on any list, mode 1.
    {"", 1, std::nullopt, 0, false, true, 1},
    // Not on any list, ordinary machine: mode 1.
    {"failing-units.json", 1, std::nullopt, 0, false, false, 1, false,
     HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
    // Lenovo N2CE / N2C: mode 2 with the privacy feature; FCCL "PrivacyMode" 3: mode 5,
    // written as 3.
    {"lenovo-machine.json", 3, std::nullopt, 1, false, true, 1},
    {"no-vendor-unit.json", 1, std::nullopt, 0, false, false, 1},
    // Privacy-capable Acer camera with a shutter reported by the display: the shutter value
    // goes to the OEM unit instead of a TSP mode; the privacy control stays visible.
    {"privacy-camera.json", std::nullopt, 2, 0, false, true, 1},
    // The same camera where the platform reports no shutter: the shutter value 0 goes to the
    // OEM unit and the camera's privacy control is hidden from applications.
    {"privacy-camera.json", std::nullopt, 0, 0, true, true, 1, true},
    {"two-streams-custom.json", 1, std::nullopt, 0, false, true, 1},
};

// Test names in CTest show the file, not the bytes.
void PrintTo(const Expected& expected, std::ostream* out) {
    *out << (*expected.file == '\0' ? "built-in profile" : expected.file)
         << (expected.no_shutter ? " without shutter" : "");
}

std::string TestName(const testing::TestParamInfo<Expected>& info) {
    std::string name =
        *info.param.file == '\0' ? "builtin_default" : fs::path(info.param.file).stem().string();
    std::replace(name.begin(), name.end(), '-', '_');
    if (info.param.no_shutter) {
        name += "_without_shutter";
    }
    return name;
}

std::wstring StoreKey(const std::wstring& vidpid, const std::wstring& instance) {
    return std::wstring(hvx::sim::kDeviceStoreKey) + L"\\" + vidpid + L"\\" + instance +
           L"\\Device Parameters\\HvxSaveProperty";
}

std::vector<uint8_t> Dword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> Qword(uint64_t value) {
    std::vector<uint8_t> bytes = Dword(static_cast<uint32_t>(value));
    const std::vector<uint8_t> high = Dword(static_cast<uint32_t>(value >> 32));
    bytes.insert(bytes.end(), high.begin(), high.end());
    return bytes;
}

// The cmdDevStatus record for a window of the device status block.
std::vector<uint8_t> StatusRecord(uint16_t offset) {
    return {0x00, 0xCD, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), 0x08, 0x00,
            0x00, 0x00};
}

// A registry folder of its own per session, the camera, and nothing left at the end.
template <class Param>
class SessionFixture : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dmft-session-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        camera_.reset();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
        hvx::SetRegistryDirectory("");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // A session of 10 frames per stream on the example profile `file` ("" for the built-in
    // one), changed by `change`, with its machine and device interface key written (and then
    // changed by `installed`).
    SessionReport Run(const std::string& file,
                      const std::function<void(hvx::sim::Profile&)>& change = {},
                      const std::function<void(const hvx::sim::Profile&)>& installed = {}) {
        hvx::sim::Profile profile = hvx::sim::DefaultProfile();
        hvx::sim::ProfileError error;
        if (!file.empty()) {
            EXPECT_EQ(hvx::sim::LoadProfile(std::string(HVX_SIM_PROFILE_DIR) + "/" + file, &profile,
                                            &error),
                      S_OK)
                << error.Message();
        }
        // Room for two seconds of frames: a busy machine delays output, the camera drops
        // nothing (buffers take no part in the policies).
        for (hvx::sim::StreamProfile& stream : profile.camera.streams) {
            stream.buffers = 64;
        }
        if (change) {
            change(profile);
        }
        EXPECT_EQ(hvx::sim::ApplyMachine(profile.machine, folder_),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        EXPECT_EQ(hvx::sim::WriteDeviceInterface(profile.camera),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        if (installed) {
            installed(profile);
        }
        EXPECT_EQ(hvx::sim::Camera::Create(profile.camera, &camera_), S_OK);
        hvx::sim::SessionOptions options;
        options.module_path = hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
        options.frames = 10;
        SessionReport report;
        (void)hvx::sim::RunSession(camera_.get(), options, &report);
        return report;
    }

    std::string folder_;
    std::unique_ptr<hvx::sim::Camera> camera_;
};

class SessionEndToEndTest : public SessionFixture<Expected> {};

TEST_P(SessionEndToEndTest, RunsAsThePoliciesSay) {
    const Expected& expected = GetParam();
    const SessionReport report = Run(expected.file, [&](hvx::sim::Profile& profile) {
        if (expected.no_shutter) {
            profile.machine.display_privacy_shutter.reset();
            profile.machine.camera_privacy_shutter.reset();
        }
    });

    // Whatever happened, the module was registered, released and unloaded.
    EXPECT_TRUE(report.registered);
    EXPECT_EQ(report.can_unload_now, S_OK);
    EXPECT_TRUE(report.unloaded);
    ASSERT_EQ(report.failed_step, "");
    EXPECT_EQ(report.status, S_OK);

    // Frames: every one delivered came out once, the same object, in order.
    size_t outputs = 0;
    for (const hvx::sim::StreamReport& stream : report.streams) {
        SCOPED_TRACE(testing::Message() << "input stream " << stream.input_id);
        EXPECT_EQ(stream.delivered, 10u);
        EXPECT_EQ(stream.missed, 0u);
        EXPECT_EQ(stream.first_input_error, S_OK);
        if (!stream.output_id) {
            EXPECT_EQ(stream.received, 0u);  // a custom stream's frames stay in the transform
            continue;
        }
        ++outputs;
        EXPECT_EQ(stream.output_state, DeviceStreamState_Run);
        EXPECT_EQ(stream.received, 10u);
        EXPECT_EQ(stream.dropped, 0u);
        EXPECT_EQ(stream.mismatched, 0u);
    }
    EXPECT_EQ(outputs, expected.outputs);
    EXPECT_TRUE(report.error_events.empty());
    EXPECT_EQ(report.answer_failures, 0u);

    // The policy outcome.
    std::vector<hvx::sim::RegistryValue> store;
    ASSERT_EQ(hvx::sim::ReadRegistryTree(HKEY_CURRENT_USER, hvx::sim::kDeviceStoreKey, &store),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    const hvx::sim::PolicyOutcome outcome = hvx::sim::ReadPolicyOutcome(*camera_, store, report);
    EXPECT_EQ(outcome.tsp_mode, expected.tsp_mode);
    EXPECT_EQ(outcome.tsp_status,
              expected.tsp_mode ? std::optional(expected.write_status) : std::nullopt);
    EXPECT_EQ(outcome.shutter_value, expected.shutter);
    EXPECT_EQ(outcome.shutter_status,
              expected.shutter ? std::optional(expected.write_status) : std::nullopt);
    EXPECT_TRUE(hvx::sim::FindSilentStreams(report).empty());
    EXPECT_EQ(outcome.privacy_status, expected.privacy_status);
    EXPECT_EQ(outcome.privacy_mode, 2u);
    EXPECT_EQ(outcome.privacy_state, 0u);
    EXPECT_EQ(outcome.privacy_hidden, expected.privacy_hidden);

    // What the camera received: the TSP mode or shutter writes (checked above), the status
    // queries of the vendor command protocol, and the application's privacy SET.
    const auto commands = camera_->ControlWrites(hvx::sim::kVendorCommandUnit, 10);
    // What the module read of the controller is the profile's firmware, or nothing.
    const std::optional<hvx::sim::FirmwareAnswers> read =
        hvx::sim::ReadFirmwareAnswers(camera_->Log());
    EXPECT_EQ(read.has_value(), expected.firmware_reached);
    if (read) {
        const hvx::sim::FirmwareProfile& firmware = camera_->profile().firmware;
        EXPECT_EQ(read->chip_vid, firmware.chip_vid);
        EXPECT_EQ(read->chip_pid, firmware.chip_pid);
        EXPECT_EQ(read->revision, firmware.revision);
        EXPECT_EQ(read->revision2, firmware.revision2);
    }
    if (expected.firmware_reached) {
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], StatusRecord(0));
        EXPECT_EQ(commands[1], StatusRecord(10));
    } else {
        EXPECT_TRUE(commands.empty());
    }
    EXPECT_EQ(camera_->ControlWrites(PROPSETID_VIDCAP_CAMERACONTROL, 8).size(), 1u);
    for (const hvx::sim::SentRequest& sent : report.requests) {
        if (sent.what == "privacy get") {
            EXPECT_EQ(sent.status, expected.privacy_hidden ? kNotFound : S_OK);
        }
    }

    // The registry: the privacy values in the device's own store, the face-authentication
    // mode in it and in its sibling interface's.
    const hvx::sim::CameraProfile& camera = camera_->profile();
    wchar_t ids[32];
    swprintf(ids, 32, L"VID_%04X&PID_%04X&MI_0", camera.vid, camera.pid);
    const std::wstring own = StoreKey(std::wstring(ids) + L"0", L"6&2BBE0B5E&0&0000");
    const std::wstring sibling = StoreKey(std::wstring(ids) + L"2", L"6&2BBE0B5E&0&0002");
    struct Value {
        std::wstring key;
        const wchar_t* name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    const Value values[] = {
        // each key's values in name order
        {own, L"EXT_FACEAUTHMODE", REG_QWORD, Qword(1)},
        {own, L"PrivacyMode", REG_DWORD, Dword(2)},
        {own, L"PrivacyState", REG_DWORD, Dword(0)},
        {own, L"PrivacyStatus", REG_DWORD, Dword(expected.privacy_status)},
        {sibling, L"EXT_FACEAUTHMODE", REG_QWORD, Qword(1)},
    };
    ASSERT_EQ(store.size(), std::size(values));
    for (size_t i = 0; i < store.size(); ++i) {
        SCOPED_TRACE(hvx::WideToUtf8(values[i].key + L"\\" + values[i].name));
        EXPECT_EQ(store[i].key, values[i].key);
        EXPECT_EQ(store[i].name, values[i].name);
        EXPECT_EQ(store[i].type, values[i].type);
        EXPECT_EQ(store[i].data, values[i].data);
    }
}

INSTANTIATE_TEST_SUITE_P(ExampleProfiles, SessionEndToEndTest, testing::ValuesIn(kProfiles),
                         TestName);

// A camera that refuses every stream start: the transform's output runs, the camera's
// stream does not, no frame comes, and the stream is named with the camera's status.
class SilentStreamTest : public SessionFixture<int> {};

TEST_P(SilentStreamTest, ACameraThatRefusesToStartIsNamed) {
    const SessionReport report = Run("", [](hvx::sim::Profile& profile) {
        hvx::sim::FaultRule refuse;
        refuse.kinds = hvx::sim::KindBit(hvx::sim::RequestKind::kStreamState);
        refuse.times = 0;
        refuse.status = E_ACCESSDENIED;
        profile.camera.faults.push_back(refuse);
    });
    ASSERT_EQ(report.failed_step, "");
    ASSERT_EQ(report.streams.size(), 1u);
    EXPECT_EQ(report.streams[0].output_state, DeviceStreamState_Run);
    EXPECT_EQ(report.streams[0].source_state, DeviceStreamState_Stop);
    EXPECT_EQ(report.streams[0].source_refusal, E_ACCESSDENIED);
    const std::vector<hvx::sim::SilentStream> silent = hvx::sim::FindSilentStreams(report);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].output_id, 0u);
    EXPECT_EQ(silent[0].reason,
              "the camera refused to start its stream (input 0) with 0x80070005 (E_ACCESSDENIED)");
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, SilentStreamTest, testing::Values(0));

// A class no registry knows.
constexpr CLSID kUnregisteredClass = hvx::MakeGuid("0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804");

std::wstring ClassKey(const CLSID& clsid) {
    wchar_t text[hvx::sim::kClsidChars] = {};
    StringFromGUID2(clsid, text, hvx::sim::kClsidChars);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

// The pipeline finds the device transform in "CameraDeviceMftClsid" of the camera's device
// interface key.
struct TransformCase {
    const char* name;
    const char* file;              // in sim/profiles; empty: the built-in profile
    const CLSID* names = nullptr;  // the class the profile names instead of its own
    std::optional<CLSID> read;     // the class the pipeline found there
    const char* failed_step = "";
    HRESULT status = S_OK;
    bool transform = false;  // the module ran between the source and the applications
};

const TransformCase kTransformCases[] = {
    // The built-in camera names the module, which the session registers first.
    {"module_class", "", nullptr, hvx::sim::kTransformClass, "", S_OK, true},
    // No value: the applications read the source's own stream, no module is loaded.
    {"none", "no-device-transform.json", nullptr, std::nullopt},
    {"unregistered_class", "", &kUnregisteredClass, kUnregisteredClass, "CoCreateInstance",
     REGDB_E_CLASSNOTREG},
};

void PrintTo(const TransformCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceTransformTest : public SessionFixture<TransformCase> {};

TEST_P(DeviceTransformTest, ComesFromTheDeviceInterfaceKey) {
    const TransformCase& c = GetParam();
    const int64_t media_objects = hvx::MediaObjectsAlive();
    const SessionReport report = Run(c.file, [&](hvx::sim::Profile& profile) {
        if (c.names != nullptr) {
            profile.camera.device_mft_clsid = *c.names;
        }
    });

    EXPECT_EQ(report.failed_step, c.failed_step);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.device_mft_clsid, c.read);
    EXPECT_EQ(report.without_transform, !c.read.has_value());
    EXPECT_EQ(report.activated, c.transform);
    // Only the module's own class is registered by the session.
    EXPECT_EQ(report.registered, c.transform);
    std::vector<hvx::sim::RegistryValue> values;
    EXPECT_EQ(hvx::sim::ReadRegistryTree(HKEY_LOCAL_MACHINE, ClassKey(hvx::sim::kTransformClass),
                                         &values),
              static_cast<LSTATUS>(c.transform ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(hvx::sim::ReadRegistryTree(HKEY_CURRENT_USER, hvx::sim::kDeviceStoreKey, &values),
              static_cast<LSTATUS>(c.transform ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND));

    if (*c.failed_step != '\0') {
        EXPECT_TRUE(report.streams.empty());
    } else {
        // Every frame the source handed out reached the application once, in order.
        ASSERT_EQ(report.streams.size(), 1u);
        const hvx::sim::StreamReport& stream = report.streams[0];
        ASSERT_EQ(stream.output_id, 0u);
        EXPECT_EQ(stream.output_state, DeviceStreamState_Run);
        EXPECT_TRUE(stream.has_format);
        EXPECT_EQ(stream.format.width, 1280u);  // the stream's first type
        EXPECT_EQ(stream.delivered, 10u);
        EXPECT_EQ(stream.received, 10u);
        EXPECT_EQ(stream.dropped, 0u);
        EXPECT_EQ(stream.mismatched, 0u);
        EXPECT_EQ(stream.missed, 0u);
        EXPECT_EQ(stream.latency.count, c.transform ? 10u : 0u);
        EXPECT_EQ(report.events.empty(), !c.transform);
        // The application's privacy request reached the camera, through the module or not.
        ASSERT_FALSE(report.requests.empty());
        EXPECT_EQ(report.requests[0].what, "privacy get");
        EXPECT_EQ(report.requests[0].status, S_OK);
        EXPECT_EQ(camera_->ControlWrites(PROPSETID_VIDCAP_CAMERACONTROL, 8).size(), 1u);
    }

    // Nothing left: the module is not loaded, the camera's stream is stopped, and without
    // a transform (no event callbacks that end late) every media object is gone.
    const std::wstring module = hvx::Utf8ToWide(fs::canonical(QVDMFT_MODULE_PATH).string());
    EXPECT_EQ(GetModuleHandleW(module.c_str()), nullptr);
    if (!c.transform) {
        DeviceStreamState state = DeviceStreamState_Run;
        hvx::sim::MediaFormat format;
        ASSERT_EQ(camera_->GetStreamState(0, &state, &format), S_OK);
        EXPECT_EQ(state, DeviceStreamState_Stop);
        camera_.reset();
        EXPECT_EQ(hvx::MediaObjectsAlive(), media_objects);
    }
}

INSTANTIATE_TEST_SUITE_P(CameraDeviceMftClsid, DeviceTransformTest,
                         testing::ValuesIn(kTransformCases),
                         [](const testing::TestParamInfo<TransformCase>& info) {
                             return std::string(info.param.name);
                         });

// A value the pipeline cannot use fails the session before anything is loaded.
struct ValueCase {
    const char* name;
    DWORD type;
    const wchar_t* text;  // REG_DWORD: none, the value is 1
    HRESULT status;
};

const ValueCase kValueCases[] = {
    {"number", REG_DWORD, nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    {"expandable_string", REG_EXPAND_SZ, L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}",
     HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    {"name", REG_SZ, L"QvDMFTIL", CO_E_CLASSSTRING},
    {"no_braces", REG_SZ, L"5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917", CO_E_CLASSSTRING},
    {"too_long", REG_SZ, L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917} ", CO_E_CLASSSTRING},
    {"empty", REG_SZ, L"", CO_E_CLASSSTRING},
};

void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.name;
}

class DeviceTransformValueTest : public SessionFixture<ValueCase> {};

TEST_P(DeviceTransformValueTest, UnusableValueFailsWithItsStatus) {
    const ValueCase& c = GetParam();
    const SessionReport report = Run("", {}, [&](const hvx::sim::Profile& profile) {
        const std::optional<std::wstring> path =
            hvx::sim::DeviceInterfaceKey(profile.camera.device_path);
        ASSERT_TRUE(path.has_value());
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, KEY_SET_VALUE, &key),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        const DWORD number = 1;
        const BYTE* data = c.text == nullptr ? reinterpret_cast<const BYTE*>(&number)
                                             : reinterpret_cast<const BYTE*>(c.text);
        const DWORD size = c.text == nullptr
                               ? sizeof(number)
                               : static_cast<DWORD>((wcslen(c.text) + 1) * sizeof(WCHAR));
        EXPECT_EQ(RegSetValueExW(key, hvx::sim::kDeviceMftClsidValue, 0, c.type, data, size),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        RegCloseKey(key);
    });
    EXPECT_EQ(report.failed_step, "CameraDeviceMftClsid");
    EXPECT_EQ(report.status, c.status);
    EXPECT_FALSE(report.device_mft_clsid.has_value());
    EXPECT_FALSE(report.without_transform);
    EXPECT_FALSE(report.registered);
    EXPECT_FALSE(report.activated);
    EXPECT_TRUE(report.streams.empty());
}

INSTANTIATE_TEST_SUITE_P(CameraDeviceMftClsid, DeviceTransformValueTest,
                         testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ExampleProfilesTest, EveryExampleProfileHasAnEndToEndSession) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(HVX_SIM_PROFILE_DIR)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path().filename().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> covered;
    for (const Expected& expected : kProfiles) {
        if (*expected.file != '\0' && !expected.no_shutter) {
            covered.push_back(expected.file);
        }
    }
    for (const TransformCase& c : kTransformCases) {
        if (*c.file != '\0') {
            covered.push_back(c.file);
        }
    }
    std::sort(covered.begin(), covered.end());
    EXPECT_EQ(files, covered);
}

}  // namespace
