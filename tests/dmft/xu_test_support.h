// What the extension-unit, vendor command and controller tests share: a simulated camera
// built from a profile that each test adjusts, and the requests it logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "hvxsim/camera.h"
#include "xu/extunit.h"

namespace dmft_test {

// A unit GUID of the tests' own, placed at node 5 of the default camera.
inline constexpr GUID kTestUnitGuid = {
    0x11223344, 0x5566, 0x4778, {0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0x01}};
inline constexpr uint32_t kTestUnitNode = 5;

inline hvx::sim::UnitControl TestControl(uint32_t id, uint32_t length,
                                         uint32_t access = hvx::sim::kAccessGet |
                                                           hvx::sim::kAccessSet) {
    hvx::sim::UnitControl control;
    control.id = id;
    control.length = length;
    control.access = access;
    control.value.assign(length, 0);
    return control;
}

// A camera per test; the profile may be changed before Start().
class CameraTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        profile_ = hvx::sim::DefaultCameraProfile();
    }

    void TearDown() override {
        ks_control_.Reset();
        camera_.reset();
        ModuleTest::TearDown();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
    }

    // Adds a unit of kTestUnitGuid at kTestUnitNode with `controls`.
    hvx::sim::ExtensionUnit& AddTestUnit(std::vector<hvx::sim::UnitControl> controls) {
        hvx::sim::ExtensionUnit unit;
        unit.name = "test";
        unit.guid = kTestUnitGuid;
        unit.node = kTestUnitNode;
        unit.source_ids = {1};
        unit.controls = std::move(controls);
        profile_.units.push_back(std::move(unit));
        return profile_.units.back();
    }

    void Start() {
        ASSERT_EQ(hvx::sim::Camera::Create(profile_, &camera_), S_OK);
        ASSERT_EQ(camera_->GetSource(IID_IKsControl, reinterpret_cast<void**>(
                                                         ks_control_.ReleaseAndGetAddressOf())),
                  S_OK);
        camera_->ClearLog();
    }

    // Node-addressed requests of `set` since the log was cleared.
    std::vector<hvx::sim::LogEntry> UnitRequests(const GUID& set) const {
        std::vector<hvx::sim::LogEntry> out;
        for (const auto& entry : camera_->Log()) {
            if (IsEqualGUID(entry.set, set)) {
                out.push_back(entry);
            }
        }
        return out;
    }

    hvx::sim::CameraProfile profile_;
    std::unique_ptr<hvx::sim::Camera> camera_;
    Microsoft::WRL::ComPtr<IKsControl> ks_control_;
};

}  // namespace dmft_test
