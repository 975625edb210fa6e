// What the tests of the vendor transform's initialisation share: a fixture that builds a
// simulated machine (registry and drive folder) and camera, initialises a transform over it
// with the module's trace captured, and ends by checking that nothing of the module or the
// camera is still alive.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "controller/basecontroller.h"
#include "dmft_test_support.h"
#include "hvx/system.h"
#include "hvxsim/camera.h"
#include "hvxsim/machine.h"
#include "settings/registrystore.h"
#include "transform_peek.h"
#include "xu/extunit.h"

namespace dmft_test {

// A fresh drive folder (what "C:\..." paths map into) for the scope.
class ScopedDriveRoot {
  public:
    ScopedDriveRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dmft-drive-XXXXXX");
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        hvx::SetDriveRoot(folder_);
    }
    ~ScopedDriveRoot() {
        hvx::SetDriveRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedDriveRoot(const ScopedDriveRoot&) = delete;
    ScopedDriveRoot& operator=(const ScopedDriveRoot&) = delete;

    // The host folder of drive C.
    std::filesystem::path DriveC() const { return std::filesystem::path(folder_) / "C"; }

  private:
    std::string folder_;
};

// One SET request the device received: the unit or property set, the control and the data.
struct SetRequest {
    GUID set;
    uint32_t id;
    std::vector<uint8_t> data;
};

// The values a test seeds into the device's own store before initialisation.
using StoreValues = std::vector<std::pair<std::wstring, DWORD>>;

// An extension unit of the Acer shutter kind, with its 1-byte shutter control 2.
inline hvx::sim::ExtensionUnit AcerShutterUnit() {
    hvx::sim::ExtensionUnit unit;
    unit.name = "acer";
    unit.guid = hvx::sim::kOemShutterUnit;
    unit.node = 5;
    unit.source_ids = {4};
    hvx::sim::UnitControl shutter;
    shutter.id = 2;
    shutter.length = 1;
    shutter.value = {0};
    unit.controls = {shutter};
    return unit;
}

// A camera with two colour streams (ids 0 and 1) besides the default's units.
inline hvx::sim::CameraProfile TwoColourStreams() {
    hvx::sim::CameraProfile camera = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile second = camera.streams[0];
    second.id = 1;
    second.category = PINNAME_VIDEO_PREVIEW;
    camera.streams.push_back(second);
    return camera;
}

// What a failed initialisation leaves: no pins, no streams and no source.
inline void ExpectNothingBuilt(TestTransform* transform) {
    EXPECT_EQ(transform->InputPinCount(), 0u);
    EXPECT_EQ(transform->OutputPinCount(), 0u);
    EXPECT_FALSE(transform->HasSource());
    DWORD inputs = 9;
    DWORD outputs = 9;
    EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(outputs, 0u);
}

class VendorTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        camera_profile_ = hvx::sim::DefaultCameraProfile();
        machine_ = hvx::sim::DefaultMachineProfile();
    }

    void TearDown() override {
        Release();
        ModuleTest::TearDown();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
    }

    // Shuts the transform down and releases it and the camera.
    void Release() {
        trace_.reset();
        if (transform_ != nullptr) {
            EXPECT_EQ(transform_->Shutdown(), S_OK);
            transform_.Reset();
        }
        source_attributes_.Reset();
        camera_.reset();
    }

    // Sets the camera's ids and the device path that goes with them.
    void SetCameraIds(uint16_t vid, uint16_t pid) {
        camera_profile_.vid = vid;
        camera_profile_.pid = pid;
        camera_profile_.device_path = hvx::sim::UsbDevicePath(vid, pid);
        camera_profile_.hardware_url = camera_profile_.device_path;
    }

    // Writes the machine, seeds the store, builds the camera and the transform.
    void Prepare() {
        ASSERT_EQ(hvx::sim::ApplyMachine(machine_, registry_->path()), ERROR_SUCCESS);
        if (!store_.empty()) {
            WithStoreKey([&](HKEY key) {
                for (const auto& [name, value] : store_) {
                    WriterRegistryWord(key, name.c_str(), value);
                }
            });
        }
        ASSERT_EQ(hvx::sim::Camera::Create(camera_profile_, &camera_), S_OK);
        ASSERT_EQ(camera_->GetSourceAttributes(&source_attributes_), S_OK);
        transform_ = Microsoft::WRL::ComPtr<TestTransform>(new TestTransform());
    }

    // Prepare() and InitializeTransform with the info and error messages captured.
    HRESULT Start() {
        Prepare();
        if (HasFatalFailure()) {
            return E_UNEXPECTED;
        }
        trace_ = std::make_unique<TraceSession>(TRACE_LEVEL_INFORMATION,
                                                dmft::kTraceFlagInfo | dmft::kTraceFlagError);
        const HRESULT hr = transform_->InitializeTransform(source_attributes_.Get());
        for (const hvx::TraceRecord& record : trace_->Take()) {
            messages_.push_back(record.text);
        }
        trace_.reset();
        return hr;
    }

    bool Logged(const std::string& text) const {
        for (const std::string& message : messages_) {
            if (message == text) {
                return true;
            }
        }
        return false;
    }

    // Calls `use` with the device's own store key, opened through the module's own path
    // rules from the camera's device path.
    template <typename Use>
    void WithStoreKey(Use use) {
        std::vector<WCHAR> path(kDevicePathChars, L'\0');
        camera_profile_.device_path.copy(path.data(), kDevicePathChars - 1);
        HKEY own = nullptr;
        HKEY sibling = nullptr;
        ASSERT_TRUE(InitSoftwareKey(path.data(), &own, &sibling));
        use(own);
        RegCloseKey(own);
        if (sibling != nullptr) {
            RegCloseKey(sibling);
        }
    }

    // A value of the device's own store, or nothing when it is absent.
    std::optional<DWORD> StoreValue(const wchar_t* name) {
        std::optional<DWORD> result;
        WithStoreKey([&](HKEY key) {
            DWORD value = 0;
            if (ReadRegistryWord(key, name, &value)) {
                result = value;
            }
        });
        return result;
    }

    // The data of every record written to the vendor command unit's command control.
    std::vector<std::vector<uint8_t>> VendorCommandWrites() const {
        return camera_->ControlWrites(hvx::sim::kVendorCommandUnit, hvx::sim::kCommandControl);
    }

    // Every SET request the device received, apart from the vendor command records the
    // firmware query writes to control 10 of the vendor command unit.
    std::vector<SetRequest> SetRequests() const {
        std::vector<SetRequest> out;
        for (const hvx::sim::LogEntry& entry : camera_->Log()) {
            if (entry.kind != hvx::sim::RequestKind::kPropertySet) {
                continue;
            }
            if (IsEqualGUID(entry.set, hvx::sim::kVendorCommandUnit) &&
                entry.id == hvx::sim::kCommandControl) {
                continue;
            }
            out.push_back({entry.set, entry.id, entry.data_in});
        }
        return out;
    }

    // Starts over with an empty registry (the device's store persists between runs).
    void FreshRegistry() {
        registry_.reset();
        registry_ = std::make_unique<ScopedRegistryFolder>();
    }

    std::unique_ptr<ScopedRegistryFolder> registry_ = std::make_unique<ScopedRegistryFolder>();
    ScopedDriveRoot drive_;
    hvx::sim::CameraProfile camera_profile_;
    hvx::sim::MachineProfile machine_;
    StoreValues store_;
    std::unique_ptr<hvx::sim::Camera> camera_;
    Microsoft::WRL::ComPtr<IMFAttributes> source_attributes_;
    Microsoft::WRL::ComPtr<TestTransform> transform_;
    std::unique_ptr<TraceSession> trace_;
    std::vector<std::string> messages_;
};

// The 4-byte little-endian value a control of that length receives.
inline std::vector<uint8_t> Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace dmft_test
