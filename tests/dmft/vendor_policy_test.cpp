// The platform policy and the privacy steps of initialisation: the TSP mode chosen from the
// camera's ids, the BIOS and the OEM setting, the privacy values in the device's store, the
// privacy shutter, the privacy-capable cameras and the Acer unit, and what reached the
// camera as a result.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vendor_test_support.h"

namespace {

using dmft_test::Le32;
using dmft_test::SetRequest;
using dmft_test::StoreValues;
using dmft_test::VendorTest;

constexpr uint32_t kTspModeControl = 25;
constexpr uint32_t kAcerShutterControl = 2;

// The BIOS of a machine and its Windows build.
struct Machine {
    const wchar_t* vendor;
    const wchar_t* version;
    uint32_t build;
    std::optional<hvx::sim::MachineWord> oemMode;
};

// A machine number stored as 4 bytes of REG_BINARY, as some OEM installers write it.
hvx::sim::MachineWord Binary(uint32_t value) {
    return hvx::sim::MachineWord(value, true);
}

constexpr Machine kPlainMachine = {L"Halvex Computers", L"HX1.00.0001", 22631, std::nullopt};

class PolicyTest : public VendorTest {
  protected:
    void SetMachine(const Machine& machine) {
        machine_ = hvx::sim::DefaultMachineProfile();
        machine_.bios_vendor = machine.vendor;
        machine_.bios_version = machine.version;
        machine_.os = hvx::sim::OsVersion{10, 0, machine.build};
        machine_.oem_privacy_mode = machine.oemMode;
    }

    // The only write to the camera besides the two device status records is `expected`
    // (or none).
    void ExpectOnlyWrite(const std::optional<SetRequest>& expected) {
        const std::vector<std::vector<uint8_t>> statusRecords = {
            {0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00},
            {0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00}};
        EXPECT_EQ(VendorCommandWrites(), statusRecords);
        const std::vector<SetRequest> writes = SetRequests();
        if (!expected) {
            EXPECT_TRUE(writes.empty());
            return;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(IsEqualGUID(writes[0].set, expected->set));
        EXPECT_EQ(writes[0].id, expected->id);
        EXPECT_EQ(writes[0].data, expected->data);
    }
};

SetRequest TspWrite(uint32_t mode) {
    return {hvx::sim::kExtendedUnit, kTspModeControl, Le32(mode)};
}

TEST_F(PolicyTest, TspModeFromIdsBiosAndOemSetting) {
    struct Row {
        const char* name;
        WORD vid, pid;
        Machine machine;
        DWORD mode;                          // chosen
        DWORD written;                       // reached control 25
        std::optional<DWORD> privacyStatus;  // "PrivacyStatus" in the store afterwards
    };
    const Row rows[] = {
        {"N2CE and N2C match, N2CN does not",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"N2CET50W", 22631, std::nullopt},
         2,
         2,
         1},
        {"N2CN: L14 overrides L3 and clears the feature",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"N2CN20WW", 22631, std::nullopt},
         4,
         4,
         0},
        {"KUCN", 0x1F3C, 0x7A31, {L"LENOVO", L"KUCN25WW", 22631, std::nullopt}, 3, 3, 0},
        {"lenovo in lower case",
         0x1F3C,
         0x7A31,
         {L"lenovo", L"N2CET50W", 22631, std::nullopt},
         2,
         2,
         1},
        {"Lenovo Group is not Lenovo",
         0x1F3C,
         0x7A31,
         {L"Lenovo Group", L"N2CET50W", 22631, std::nullopt},
         1,
         1,
         0},
        {"L5 sets the second feature flag",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"N3AET40W", 22631, std::nullopt},
         2,
         2,
         1},
        {"TSP mode device list", 0x04F2, 0xB7AA, kPlainMachine, 4, 4, 0},
        {"L16: mode 5 is written as 3",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"55CN12WW", 22631, std::nullopt},
         5,
         3,
         0},
        {"L18: mode 6 is written as 4",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"66CN12WW", 22631, std::nullopt},
         6,
         4,
         0},
        {"OEM PrivacyMode 3 gives mode 5",
         0x1F3C,
         0x7A31,
         {L"Halvex Computers", L"HX1.00.0001", 22631, 3},
         5,
         3,
         0},
        {"OEM PrivacyMode 4 gives mode 6",
         0x04F2,
         0xB7AA,
         {L"Halvex Computers", L"HX1.00.0001", 22631, 4},
         6,
         4,
         0},
        {"OEM PrivacyMode 3 stored as REG_BINARY",
         0x1F3C,
         0x7A31,
         {L"Halvex Computers", L"HX1.00.0001", 22631, Binary(3)},
         5,
         3,
         0},
        {"OEM PrivacyMode 4 stored as REG_BINARY",
         0x04F2,
         0xB7AA,
         {L"Halvex Computers", L"HX1.00.0001", 22631, Binary(4)},
         6,
         4,
         0},
        {"OEM PrivacyMode 2 changes nothing",
         0x04F2,
         0xB7AA,
         {L"Halvex Computers", L"HX1.00.0001", 22631, 2},
         4,
         4,
         0},
        {"NEC", 0x1F3C, 0x7A31, {L"NEC", L"MJCN31WW", 22631, std::nullopt}, 3, 3, 0},
        {"MEDION", 0x1F3C, 0x7A31, {L"Medion", L"PCCN05WW", 22631, std::nullopt}, 3, 3, 0},
        {"the one camera with the feature", 0x174F, 0x1814, kPlainMachine, 1, 1, 1},
        {"build 16300 evaluates",
         0x1F3C,
         0x7A31,
         {L"LENOVO", L"N2CET50W", 16300, std::nullopt},
         2,
         2,
         1},
        {"build 16299 evaluates nothing",
         0x04F2,
         0xB7AA,
         {L"LENOVO", L"N2CET50W", 16299, 3},
         1,
         1,
         std::nullopt},
        {"build 10586 evaluates nothing",
         0x04F2,
         0xB7AA,
         {L"LENOVO", L"N2CN20WW", 10586, std::nullopt},
         1,
         1,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FreshRegistry();
        SetCameraIds(row.vid, row.pid);
        SetMachine(row.machine);
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->TspMode(), row.mode);
        EXPECT_FALSE(transform_->PrivacyCapable());
        ExpectOnlyWrite(TspWrite(row.written));
        EXPECT_TRUE(Logged("<DMFT> Set TSP mode " + std::to_string(row.written)));
        EXPECT_EQ(StoreValue(L"PrivacyStatus"), row.privacyStatus);
        if (row.privacyStatus) {
            EXPECT_EQ(StoreValue(L"PrivacyMode"), std::optional<DWORD>(2));
            EXPECT_EQ(StoreValue(L"PrivacyState"), std::optional<DWORD>(0));
        } else {
            EXPECT_EQ(StoreValue(L"PrivacyMode"), std::nullopt);
        }
        Release();
    }
}

TEST_F(PolicyTest, SubscriberClassFromTheTable) {
    struct Row {
        WORD vid, pid;
        ULONGLONG subscriberClass;
        const char* message;
    };
    const Row rows[] = {
        {0x04F2, 0xB6CB, 0x300000001, "<DMFT> MAIN_SUBSCRIBER : 0x3 SUBSCRIBER_SUBCLASS : 0x1  "},
        {0x05C8, 0x022C, 0x200000014, "<DMFT> MAIN_SUBSCRIBER : 0x2 SUBSCRIBER_SUBCLASS : 0x14  "},
        {0x1F3C, 0x7A31, 1, "<DMFT> MAIN_SUBSCRIBER : 0x0 SUBSCRIBER_SUBCLASS : 0x1  "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        SetCameraIds(row.vid, row.pid);
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->SubscriberClass(), row.subscriberClass);
        EXPECT_TRUE(Logged(row.message));
        Release();
    }
}

TEST_F(PolicyTest, PrivacyValuesInTheStore) {
    struct Row {
        const char* name;
        StoreValues seeded;
        std::optional<hvx::sim::MachineWord> display;
        std::optional<hvx::sim::MachineWord> camera;
        uint32_t build;
        std::optional<DWORD> status, mode, state;
        BOOL ecp;
        BOOL shutter;
        DWORD shutterValue;
    };
    const Row rows[] = {
        {"stored mode 3", {{L"PrivacyMode", 3}}, {}, {}, 22631, 0, 3, 1, FALSE, FALSE, 0},
        {"stored mode 7", {{L"PrivacyMode", 7}}, {}, {}, 22631, 0, 0, 0, FALSE, FALSE, 0},
        {"no stored mode", {}, {}, {}, 22631, 0, 2, 0, FALSE, FALSE, 0},
        {"debug override",
         {{L"PrivacyMode", 3}, {L"DebugECP", 1}},
         2,
         {},
         22631,
         1,
         2,
         0,
         TRUE,
         FALSE,
         0},
        {"debug override keeping the mode",
         {{L"PrivacyMode", 3}, {L"DebugECP", 1}, {L"DebugECPNewMode", 1}},
         {},
         {},
         22631,
         1,
         3,
         1,
         TRUE,
         FALSE,
         0},
        {"new mode alone also overrides",
         {{L"PrivacyMode", 7}, {L"DebugECPNewMode", 1}},
         {},
         {},
         22631,
         1,
         0,
         0,
         TRUE,
         FALSE,
         0},
        {"debug override on an old build",
         {{L"DebugECP", 1}},
         {},
         {},
         10586,
         1,
         2,
         0,
         TRUE,
         FALSE,
         0},
        {"DebugECP 2 is no override",
         {{L"PrivacyMode", 1}, {L"DebugECP", 2}},
         {},
         {},
         22631,
         0,
         1,
         0,
         FALSE,
         FALSE,
         0},
        {"display shutter", {}, 2, {}, 22631, 0, 2, 0, FALSE, TRUE, 2},
        {"camera 0 replaces the display shutter", {}, 2, 0, 22631, 0, 2, 0, FALSE, FALSE, 0},
        {"camera shutter", {}, 0, 1, 22631, 0, 2, 0, FALSE, TRUE, 1},
        {"display 3 is no shutter", {}, 3, {}, 22631, 0, 2, 0, FALSE, FALSE, 0},
        {"display shutter stored as REG_BINARY",
         {},
         Binary(2),
         {},
         22631,
         0,
         2,
         0,
         FALSE,
         TRUE,
         2},
        {"camera shutter stored as REG_BINARY replaces the display's",
         {},
         2,
         Binary(1),
         22631,
         0,
         2,
         0,
         FALSE,
         TRUE,
         1},
        {"camera 0 stored as REG_BINARY replaces the display shutter",
         {},
         2,
         Binary(0),
         22631,
         0,
         2,
         0,
         FALSE,
         FALSE,
         0},
        {"old build writes nothing",
         {{L"PrivacyMode", 7}},
         2,
         {},
         16299,
         std::nullopt,
         7,
         std::nullopt,
         FALSE,
         FALSE,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        machine_ = hvx::sim::DefaultMachineProfile();
        machine_.os = hvx::sim::OsVersion{10, 0, row.build};
        machine_.display_privacy_shutter = row.display;
        machine_.camera_privacy_shutter = row.camera;
        store_ = row.seeded;
        messages_.clear();
        FreshRegistry();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(StoreValue(L"PrivacyStatus"), row.status);
        EXPECT_EQ(StoreValue(L"PrivacyMode"), row.mode);
        EXPECT_EQ(StoreValue(L"PrivacyState"), row.state);
        EXPECT_EQ(transform_->EcpSupported(), row.ecp);
        EXPECT_EQ(transform_->ShutterPresent(), row.shutter);
        EXPECT_EQ(transform_->ShutterValue(), row.shutterValue);
        Release();
    }
}

// Privacy-capable cameras: the mode follows the shutter, the camera's own privacy control
// is hidden without one, and the three Acer cameras get the shutter value instead.
TEST_F(PolicyTest, PrivacyCapableCamerasAndTheAcerUnit) {
    struct Row {
        const char* name;
        WORD vid, pid;
        bool acerUnit;
        std::optional<hvx::sim::MachineWord> display;
        BOOL capable;
        bool refuses;
        bool acerKept;
        std::optional<SetRequest> write;
        std::vector<std::string> messages;
    };
    const std::string acer = "<DMFT>  Prepare to get ACER externsion control !";
    const Row rows[] = {
        {"capable with a shutter",
         0x04F2,
         0xB6DB,
         false,
         1,
         TRUE,
         false,
         false,
         TspWrite(3),
         {"<DMFT> Set TSP mode 3"}},
        {"capable with a shutter stored as REG_BINARY",
         0x04F2,
         0xB6DB,
         false,
         Binary(1),
         TRUE,
         false,
         false,
         TspWrite(3),
         {"<DMFT> Set TSP mode 3"}},
        {"capable without a shutter",
         0x13D3,
         0x52E3,
         false,
         {},
         TRUE,
         true,
         false,
         TspWrite(1),
         {"<DMFT> Set TSP mode 1"}},
        {"not capable",
         0x1F3C,
         0x7A31,
         false,
         1,
         FALSE,
         false,
         false,
         TspWrite(1),
         {"<DMFT> Set TSP mode 1"}},
        {"Acer camera with its unit",
         0x04F2,
         0xB8A1,
         true,
         2,
         TRUE,
         false,
         true,
         SetRequest{hvx::sim::kOemShutterUnit, kAcerShutterControl, {2}},
         {acer, "<DMFT> ACER\xA1@Extended is exist!", "<DMFT> Set Acer PrivacySutter value 2"}},
        {"Acer camera without a shutter",
         0x322E,
         0x2501,
         true,
         {},
         TRUE,
         true,
         true,
         SetRequest{hvx::sim::kOemShutterUnit, kAcerShutterControl, {0}},
         {acer, "<DMFT> ACER\xA1@Extended is exist!", "<DMFT> Set Acer PrivacySutter value 0"}},
        {"Acer camera without the unit",
         0x0408,
         0x4072,
         false,
         2,
         TRUE,
         false,
         false,
         TspWrite(3),
         {acer, "<DMFT>  ACER\xA1@Extended is not exist  0x80004005 !", "<DMFT> Set TSP mode 3"}},
        {"capable camera of the Acer vendor without the unit kind",
         0x0408,
         0x4071,
         true,
         {},
         TRUE,
         true,
         false,
         TspWrite(1),
         {"<DMFT> Set TSP mode 1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetCameraIds(row.vid, row.pid);
        camera_profile_.units = hvx::sim::DefaultCameraProfile().units;
        if (row.acerUnit) {
            camera_profile_.units.push_back(dmft_test::AcerShutterUnit());
        }
        machine_ = hvx::sim::DefaultMachineProfile();
        machine_.display_privacy_shutter = row.display;
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->PrivacyCapable(), row.capable);
        EXPECT_EQ(transform_->RefusesPrivacy(), row.refuses);
        EXPECT_EQ(transform_->AcerXu() != nullptr, row.acerKept);
        ExpectOnlyWrite(row.write);
        for (const std::string& message : row.messages) {
            EXPECT_TRUE(Logged(message)) << message;
        }
        EXPECT_EQ(Logged(acer), row.messages.front() == acer);
        Release();
    }
}

}  // namespace
