// A whole camera session per example profile, through the loaded module as the pipeline
// reaches it (registration, COM activation, unloading): every frame delivered is received
// once, as the same object and in order; no MEError; the policy outcome, what the camera
// received and the registry values are those the vendor policies give for that profile.
// This executable does not link the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ksmedia.h>
#include <windows.h>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/camera.h"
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
    bool no_shutter = false;  // the machine's privacy-shutter values removed
};

// Privacy mode 2 and state 0 everywhere: no profile stores a mode of its own.
const Expected kProfiles[] = {
    // The built-in camera and machine (what scripts/run shows): not on any list, mode 1.
    {"", 1, std::nullopt, 0, false, true, 1},
    // Not on any list, ordinary machine: mode 1.
    {"failing-units.json", 1, std::nullopt, 0, false, false, 1},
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

class SessionEndToEndTest : public testing::TestWithParam<Expected> {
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

    SessionReport Run(const std::string& file, bool no_shutter) {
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
        if (no_shutter) {
            profile.machine.display_privacy_shutter.reset();
            profile.machine.camera_privacy_shutter.reset();
        }
        EXPECT_EQ(hvx::sim::ApplyMachine(profile.machine, folder_),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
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

TEST_P(SessionEndToEndTest, RunsAsThePoliciesSay) {
    const Expected& expected = GetParam();
    const SessionReport report = Run(expected.file, expected.no_shutter);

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
    EXPECT_EQ(outcome.shutter_value, expected.shutter);
    EXPECT_EQ(outcome.privacy_status, expected.privacy_status);
    EXPECT_EQ(outcome.privacy_mode, 2u);
    EXPECT_EQ(outcome.privacy_state, 0u);
    EXPECT_EQ(outcome.privacy_hidden, expected.privacy_hidden);

    // What the camera received: the TSP mode or shutter writes (checked above), the status
    // queries of the vendor command protocol, and the application's privacy SET.
    const auto commands = camera_->ControlWrites(hvx::sim::kVendorCommandUnit, 10);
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
        {own, L"PrivacyStatus", REG_DWORD, Dword(expected.privacy_status)},
        {own, L"PrivacyMode", REG_DWORD, Dword(2)},
        {own, L"PrivacyState", REG_DWORD, Dword(0)},
        {own, L"EXT_FACEAUTHMODE", REG_QWORD, Qword(1)},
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
    EXPECT_EQ(files, covered);
}

}  // namespace
