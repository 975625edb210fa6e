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

// Control ids count within a unit: this one goes with kExtendedUnit and its data is Le32 of the
// mode, as TspWrite builds it.
constexpr uint32_t kTspModeControl = 25;
// Belongs to kOemShutterUnit and carries a single byte, the shutter value itself, so a write of
// shutter value 2 has the data {2}, not an Le32.
constexpr uint32_t kAcerShutterControl = 2;

// The BIOS of a machine and its Windows build.
struct Machine {
    // The vendor is compared as a whole but without regard to case: "lenovo" gives the same result
    // as "LENOVO", while "Lenovo Group" falls back to mode 1.
    const wchar_t* vendor;
    // The start of the version picks the rule, and a longer match can override a shorter one:
    // N2CET50W gives mode 2, N2CN20WW gives mode 4.
    const wchar_t* version;
    // Policy evaluation begins at build 16300. At 16299 the vendor, version, camera ids and OEM
    // setting have no effect on the mode, which stays 1.
    uint32_t build;
    // Absent by default, which is distinct from a stored number. A plain integer converts to
    // MachineWord, so a row can say .oemMode = 3 for the ordinary form and Binary(3) for the
    // other.
    std::optional<hvx::sim::MachineWord> oemMode = std::nullopt;  // the OEM privacy setting
};

// A machine number stored as 4 bytes of REG_BINARY, as some OEM installers write it.
hvx::sim::MachineWord Binary(uint32_t value) {
    // The second argument selects the REG_BINARY form. The tables pair such rows with plain ones
    // and expect equal results, so a reader that accepted just the ordinary number type would fail
    // here.
    return hvx::sim::MachineWord(value, true);
}

// Matches no vendor or version rule, so a row using it shows what the camera ids decide by
// themselves: mode 4 for 04F2:B7AA, mode 1 for 174F:1814.
constexpr Machine kPlainMachine = {
    .vendor = L"Halvex Computers", .version = L"HX1.00.0001", .build = 22631};

// Adds to VendorTest the two steps the tables share: describing the machine before Start(), and
// checking the complete list of camera writes after it.
class PolicyTest : public VendorTest {
  protected:
    // Call this before Start(), since the policy is worked out during initialisation.
    void SetMachine(const Machine& machine) {
        // Starting from the default profile drops whatever the previous row set, including shutter
        // values that SetMachine itself does not touch.
        machine_ = hvx::sim::DefaultMachineProfile();
        machine_.bios_vendor = machine.vendor;
        machine_.bios_version = machine.version;
        // Only the build varies between rows; major and minor stay at 10.0.
        machine_.os = hvx::sim::OsVersion{10, 0, machine.build};
        // A row without an OEM setting assigns nullopt here, so a mode 3 from an earlier row
        // cannot leak into it.
        machine_.oem_privacy_mode = machine.oemMode;
    }

    // The only write to the camera besides the two device status records is `expected`
    // (or none).
    void ExpectOnlyWrite(const std::optional<SetRequest>& expected) {
        // The two records differ just in their third byte, 0x00 and then 0x0A. The comparison
        // below is of whole vectors, so a missing, extra or reordered record fails it.
        const std::vector<std::vector<uint8_t>> statusRecords = {
            {0x00, 0xCD, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00},
            {0x00, 0xCD, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00}};
        // EXPECT rather than ASSERT lets the control writes still be checked when the status
        // records differ.
        EXPECT_EQ(VendorCommandWrites(), statusRecords);
        const std::vector<SetRequest> writes = SetRequests();
        // With nullopt the list has to be empty, and the early return keeps the code below from
        // dereferencing an empty optional.
        if (!expected) {
            EXPECT_TRUE(writes.empty());
            return;
        }
        // Guards writes[0] against an empty list and also rejects a second write. A failed ASSERT
        // returns from this helper alone; the calling row goes on with its remaining checks.
        ASSERT_EQ(writes.size(), 1u);
        // The unit is compared together with the id, because the same id means a different control
        // in another unit.
        EXPECT_TRUE(IsEqualGUID(writes[0].set, expected->set));
        EXPECT_EQ(writes[0].id, expected->id);
        EXPECT_EQ(writes[0].data, expected->data);
    }
};

// Takes the value that reaches the camera, not the chosen mode: for a chosen mode 5 the caller
// passes 3.
SetRequest TspWrite(uint32_t mode) {
    return {.set = hvx::sim::kExtendedUnit, .id = kTspModeControl, .data = Le32(mode)};
}

// Runs one full start per row and follows the decision through three places: the mode the
// transform reports, the value the camera receives and the feature flag left in the store.
TEST_F(PolicyTest, TspModeFromIdsBiosAndOemSetting) {
    struct Row {
        const char* name;
        // 1F3C:7A31 brings no mode of its own, so its rows isolate the BIOS and OEM rules.
        // 04F2:B7AA yields 4 by its ids, which shows what the OEM setting overrides.
        WORD vid, pid;
        Machine machine;
        // What TspMode() returns, kept separate from the written value because modes 5 and 6 exist
        // inside the transform only.
        DWORD mode;                          // chosen
        // Modes 1 to 4 are written unchanged, 5 becomes 3 and 6 becomes 4.
        DWORD written;                       // reached control 25
        // nullopt means the value must not exist, which is not the same as 0. The flag does not
        // follow from the mode: 174F:1814 has it at 1 with mode 1, while modes 3 to 6 here go with
        // 0.
        std::optional<DWORD> privacyStatus;  // "PrivacyStatus" in the store afterwards
    };
    // The OEM setting wins over the id list when it is 3 or 4, so 04F2:B7AA moves from 4 to 6 with
    // setting 4 but stays at 4 with setting 2. The 16299 row combines a listed camera, a Lenovo
    // BIOS and OEM mode 3, each of which would change the mode on a newer build, and still expects
    // 1.
    const Row rows[] = {
        {.name = "N2CE and N2C match, N2CN does not",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"N2CET50W", .build = 22631},
         .mode = 2,
         .written = 2,
         .privacyStatus = 1},
        {.name = "N2CN: L14 overrides L3 and clears the feature",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"N2CN20WW", .build = 22631},
         .mode = 4,
         .written = 4,
         .privacyStatus = 0},
        {.name = "KUCN",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"KUCN25WW", .build = 22631},
         .mode = 3,
         .written = 3,
         .privacyStatus = 0},
        {.name = "lenovo in lower case",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"lenovo", .version = L"N2CET50W", .build = 22631},
         .mode = 2,
         .written = 2,
         .privacyStatus = 1},
        {.name = "Lenovo Group is not Lenovo",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"Lenovo Group", .version = L"N2CET50W", .build = 22631},
         .mode = 1,
         .written = 1,
         .privacyStatus = 0},
        {.name = "L5 sets the second feature flag",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"N3AET40W", .build = 22631},
         .mode = 2,
         .written = 2,
         .privacyStatus = 1},
        {.name = "TSP mode device list",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = kPlainMachine,
         .mode = 4,
         .written = 4,
         .privacyStatus = 0},
        {.name = "L16: mode 5 is written as 3",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"55CN12WW", .build = 22631},
         .mode = 5,
         .written = 3,
         .privacyStatus = 0},
        {.name = "L18: mode 6 is written as 4",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"66CN12WW", .build = 22631},
         .mode = 6,
         .written = 4,
         .privacyStatus = 0},
        {.name = "OEM PrivacyMode 3 gives mode 5",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"Halvex Computers",
                     .version = L"HX1.00.0001",
                     .build = 22631,
                     .oemMode = 3},
         .mode = 5,
         .written = 3,
         .privacyStatus = 0},
        {.name = "OEM PrivacyMode 4 gives mode 6",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = {.vendor = L"Halvex Computers",
                     .version = L"HX1.00.0001",
                     .build = 22631,
                     .oemMode = 4},
         .mode = 6,
         .written = 4,
         .privacyStatus = 0},
        {.name = "OEM PrivacyMode 3 stored as REG_BINARY",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"Halvex Computers",
                     .version = L"HX1.00.0001",
                     .build = 22631,
                     .oemMode = Binary(3)},
         .mode = 5,
         .written = 3,
         .privacyStatus = 0},
        {.name = "OEM PrivacyMode 4 stored as REG_BINARY",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = {.vendor = L"Halvex Computers",
                     .version = L"HX1.00.0001",
                     .build = 22631,
                     .oemMode = Binary(4)},
         .mode = 6,
         .written = 4,
         .privacyStatus = 0},
        {.name = "OEM PrivacyMode 2 changes nothing",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = {.vendor = L"Halvex Computers",
                     .version = L"HX1.00.0001",
                     .build = 22631,
                     .oemMode = 2},
         .mode = 4,
         .written = 4,
         .privacyStatus = 0},
        {.name = "NEC",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"NEC", .version = L"MJCN31WW", .build = 22631},
         .mode = 3,
         .written = 3,
         .privacyStatus = 0},
        {.name = "MEDION",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"Medion", .version = L"PCCN05WW", .build = 22631},
         .mode = 3,
         .written = 3,
         .privacyStatus = 0},
        {.name = "the one camera with the feature",
         .vid = 0x174F,
         .pid = 0x1814,
         .machine = kPlainMachine,
         .mode = 1,
         .written = 1,
         .privacyStatus = 1},
        {.name = "build 16300 evaluates",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .machine = {.vendor = L"LENOVO", .version = L"N2CET50W", .build = 16300},
         .mode = 2,
         .written = 2,
         .privacyStatus = 1},
        {.name = "build 16299 evaluates nothing",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = {.vendor = L"LENOVO", .version = L"N2CET50W", .build = 16299, .oemMode = 3},
         .mode = 1,
         .written = 1,
         .privacyStatus = std::nullopt},
        {.name = "build 10586 evaluates nothing",
         .vid = 0x04F2,
         .pid = 0xB7AA,
         .machine = {.vendor = L"LENOVO", .version = L"N2CN20WW", .build = 10586},
         .mode = 1,
         .written = 1,
         .privacyStatus = std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Needed between rows: most starts leave PrivacyStatus and PrivacyMode behind, and the
        // old-build rows expect both to be absent.
        FreshRegistry();
        SetCameraIds(row.vid, row.pid);
        SetMachine(row.machine);
        // Several rows log the same line, "Set TSP mode 3" for one, so an uncleared list would let
        // an earlier row satisfy the check below.
        messages_.clear();
        // Stops the test on failure, since the checks that follow dereference transform_.
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->TspMode(), row.mode);
        // None of these cameras is in the privacy-capable group, whose mode would follow the
        // shutter instead of the rules tested here.
        EXPECT_FALSE(transform_->PrivacyCapable());
        ExpectOnlyWrite(TspWrite(row.written));
        // The log names the written value: the row that chooses 6 must log "Set TSP mode 4".
        EXPECT_TRUE(Logged("<DMFT> Set TSP mode " + std::to_string(row.written)));
        EXPECT_EQ(StoreValue(L"PrivacyStatus"), row.privacyStatus);
        // A row that expects a status had its policy evaluated. No mode was stored beforehand, so
        // the defaults appear: mode 2 and state 0, whether the status is 0 or 1.
        if (row.privacyStatus) {
            // Comparing with an optional makes a missing value fail rather than pass as some
            // number.
            EXPECT_EQ(StoreValue(L"PrivacyMode"), std::optional<DWORD>(2));
            EXPECT_EQ(StoreValue(L"PrivacyState"), std::optional<DWORD>(0));
        } else {
            // On an old build not even the default mode 2 may be written.
            EXPECT_EQ(StoreValue(L"PrivacyMode"), std::nullopt);
        }
        // Ends this start so that the next row initialises afresh with its own ids and machine.
        Release();
    }
}

// Checks the packed number and its logged form against each other, so a change to the layout of
// one without the other is caught.
TEST_F(PolicyTest, SubscriberClassFromTheTable) {
    struct Row {
        WORD vid, pid;
        // The upper 32 bits hold the main class and the lower 32 the subclass: 0x200000014 splits
        // into 0x2 and 0x14. The plain 1 of the last row is therefore main 0, subclass 1.
        ULONGLONG subscriberClass;
        // Both halves are printed in hexadecimal without padding, and the two trailing spaces
        // belong to the expected text.
        const char* message;
    };
    const Row rows[] = {
        {0x04F2, 0xB6CB, 0x300000001, "<DMFT> MAIN_SUBSCRIBER : 0x3 SUBSCRIBER_SUBCLASS : 0x1  "},
        {0x05C8, 0x022C, 0x200000014, "<DMFT> MAIN_SUBSCRIBER : 0x2 SUBSCRIBER_SUBCLASS : 0x14  "},
        {0x1F3C, 0x7A31, 1, "<DMFT> MAIN_SUBSCRIBER : 0x0 SUBSCRIBER_SUBCLASS : 0x1  "},
    };
    // The rows vary nothing but the ids, so a difference in class can come from nowhere else.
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

// Covers how a stored mode, the two debug values, the machine's shutters and the build combine.
// The camera ids are the fixture's throughout.
TEST_F(PolicyTest, PrivacyValuesInTheStore) {
    struct Row {
        const char* name;
        // An empty set stands for a device without stored privacy values; the mode then becomes 2.
        StoreValues seeded = {};                                      // in the store before
        // The display's value applies when the camera's is absent. A camera value replaces it even
        // when it is 0, so display 2 with camera 0 means no shutter.
        std::optional<hvx::sim::MachineWord> display = std::nullopt;  // the machine's shutters
        std::optional<hvx::sim::MachineWord> camera = std::nullopt;
        // Has no default, so a row that left it out would get build 0 and fall under the old-build
        // rule; each row names it.
        uint32_t build;
        // Stored modes 1 and 3 are kept, 7 is replaced by 0, and a missing one becomes 2. The
        // state is 1 when the resulting mode is 3 and 0 otherwise. On an old build without an
        // override, status and state stay absent and a stored 7 is left as it was.
        std::optional<DWORD> status, mode, state;
        // TRUE when DebugECP or DebugECPNewMode is 1; DebugECP 2 does not count. The override also
        // sets the status to 1, and it works on build 10586, where the normal evaluation does not
        // run.
        BOOL ecp;
        // Values 1 and 2 count as a shutter; 0 and 3 do not, and the reported value is then 0.
        // With the debug override a display value of 2 is not picked up either.
        BOOL shutter;
        DWORD shutterValue;
    };
    // In the override rows DebugECP alone resets a stored 3 to mode 2. Adding DebugECPNewMode 1
    // keeps the stored mode, but still subject to the range rule: 3 stays 3 with state 1, while 7
    // becomes 0.
    const Row rows[] = {
        {.name = "stored mode 3",
         .seeded = {{L"PrivacyMode", 3}},
         .build = 22631,
         .status = 0,
         .mode = 3,
         .state = 1,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "stored mode 7",
         .seeded = {{L"PrivacyMode", 7}},
         .build = 22631,
         .status = 0,
         .mode = 0,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "no stored mode",
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "debug override",
         .seeded = {{L"PrivacyMode", 3}, {L"DebugECP", 1}},
         .display = 2,
         .build = 22631,
         .status = 1,
         .mode = 2,
         .state = 0,
         .ecp = TRUE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "debug override keeping the mode",
         .seeded = {{L"PrivacyMode", 3}, {L"DebugECP", 1}, {L"DebugECPNewMode", 1}},
         .build = 22631,
         .status = 1,
         .mode = 3,
         .state = 1,
         .ecp = TRUE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "new mode alone also overrides",
         .seeded = {{L"PrivacyMode", 7}, {L"DebugECPNewMode", 1}},
         .build = 22631,
         .status = 1,
         .mode = 0,
         .state = 0,
         .ecp = TRUE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "debug override on an old build",
         .seeded = {{L"DebugECP", 1}},
         .build = 10586,
         .status = 1,
         .mode = 2,
         .state = 0,
         .ecp = TRUE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "DebugECP 2 is no override",
         .seeded = {{L"PrivacyMode", 1}, {L"DebugECP", 2}},
         .build = 22631,
         .status = 0,
         .mode = 1,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "display shutter",
         .display = 2,
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = TRUE,
         .shutterValue = 2},
        {.name = "camera 0 replaces the display shutter",
         .display = 2,
         .camera = 0,
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "camera shutter",
         .display = 0,
         .camera = 1,
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = TRUE,
         .shutterValue = 1},
        {.name = "display 3 is no shutter",
         .display = 3,
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "display shutter stored as REG_BINARY",
         .display = Binary(2),
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = TRUE,
         .shutterValue = 2},
        {.name = "camera shutter stored as REG_BINARY replaces the display's",
         .display = 2,
         .camera = Binary(1),
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = TRUE,
         .shutterValue = 1},
        {.name = "camera 0 stored as REG_BINARY replaces the display shutter",
         .display = 2,
         .camera = Binary(0),
         .build = 22631,
         .status = 0,
         .mode = 2,
         .state = 0,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
        {.name = "old build writes nothing",
         .seeded = {{L"PrivacyMode", 7}},
         .display = 2,
         .build = 16299,
         .status = std::nullopt,
         .mode = 7,
         .state = std::nullopt,
         .ecp = FALSE,
         .shutter = FALSE,
         .shutterValue = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Resets the BIOS and OEM setting too, so the shutters and the build are all that differs
        // between the machines of this table.
        machine_ = hvx::sim::DefaultMachineProfile();
        machine_.os = hvx::sim::OsVersion{10, 0, row.build};
        machine_.display_privacy_shutter = row.display;
        machine_.camera_privacy_shutter = row.camera;
        // Replaces the whole set, so a DebugECP from an earlier row does not remain. The seeds
        // must be in place before Start(), which reads and then rewrites them.
        store_ = row.seeded;
        messages_.clear();
        FreshRegistry();
        ASSERT_EQ(Start(), S_OK);
        // These are optionals: a row with nullopt requires the value to be absent, and one with 0
        // requires it to be present.
        EXPECT_EQ(StoreValue(L"PrivacyStatus"), row.status);
        EXPECT_EQ(StoreValue(L"PrivacyMode"), row.mode);
        EXPECT_EQ(StoreValue(L"PrivacyState"), row.state);
        EXPECT_EQ(transform_->EcpSupported(), row.ecp);
        EXPECT_EQ(transform_->ShutterPresent(), row.shutter);
        // Checked even without a shutter, because a rejected value must not show through: display
        // 3 has to read back as 0.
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
        bool acerUnit;  // the camera has the Acer shutter unit
        std::optional<hvx::sim::MachineWord> display = std::nullopt;
        // Depends on the ids alone. A shutter does not make 1F3C:7A31 capable, and 13D3:52E3 is
        // capable without one.
        BOOL capable;
        // True for a capable camera on a machine without a shutter. A camera that is not capable
        // does not refuse.
        bool refuses;
        // Needs both a listed Acer camera and the unit. 0408:4072 is listed but lacks the unit,
        // and 0408:4071 has the unit but is not listed, so neither keeps it.
        bool acerKept;
        // The single write expected. A capable camera gets mode 3 with a shutter and mode 1
        // without; when the Acer unit is kept, the shutter value goes there and no TSP mode is
        // written at all.
        std::optional<SetRequest> write;
        // Must not be empty, since the loop reads front(). A row that expects the Acer preparation
        // line has to put it first.
        std::vector<std::string> messages;
    };
    // Matched against the log as it stands, spelling and double space included, so it has to
    // change together with the text the transform logs.
    const std::string acer = "<DMFT>  Prepare to get ACER externsion control !";
    // The escape \xA1 in the Acer messages ends at the @, which is not a hexadecimal digit, so the
    // text holds the byte 0xA1 followed by 0x40. When the unit is missing the message carries
    // 0x80004005, E_FAIL, yet Start() still succeeds and the camera falls back to the TSP mode.
    const Row rows[] = {
        {.name = "capable with a shutter",
         .vid = 0x04F2,
         .pid = 0xB6DB,
         .acerUnit = false,
         .display = 1,
         .capable = TRUE,
         .refuses = false,
         .acerKept = false,
         .write = TspWrite(3),
         .messages = {"<DMFT> Set TSP mode 3"}},
        {.name = "capable with a shutter stored as REG_BINARY",
         .vid = 0x04F2,
         .pid = 0xB6DB,
         .acerUnit = false,
         .display = Binary(1),
         .capable = TRUE,
         .refuses = false,
         .acerKept = false,
         .write = TspWrite(3),
         .messages = {"<DMFT> Set TSP mode 3"}},
        {.name = "capable without a shutter",
         .vid = 0x13D3,
         .pid = 0x52E3,
         .acerUnit = false,
         .capable = TRUE,
         .refuses = true,
         .acerKept = false,
         .write = TspWrite(1),
         .messages = {"<DMFT> Set TSP mode 1"}},
        {.name = "not capable",
         .vid = 0x1F3C,
         .pid = 0x7A31,
         .acerUnit = false,
         .display = 1,
         .capable = FALSE,
         .refuses = false,
         .acerKept = false,
         .write = TspWrite(1),
         .messages = {"<DMFT> Set TSP mode 1"}},
        {.name = "Acer camera with its unit",
         .vid = 0x04F2,
         .pid = 0xB8A1,
         .acerUnit = true,
         .display = 2,
         .capable = TRUE,
         .refuses = false,
         .acerKept = true,
         .write =
             SetRequest{.set = hvx::sim::kOemShutterUnit, .id = kAcerShutterControl, .data = {2}},
         .messages = {acer, "<DMFT> ACER\xA1@Extended is exist!",
                      "<DMFT> Set Acer PrivacySutter value 2"}},
        {.name = "Acer camera without a shutter",
         .vid = 0x322E,
         .pid = 0x2501,
         .acerUnit = true,
         .capable = TRUE,
         .refuses = true,
         .acerKept = true,
         .write =
             SetRequest{.set = hvx::sim::kOemShutterUnit, .id = kAcerShutterControl, .data = {0}},
         .messages = {acer, "<DMFT> ACER\xA1@Extended is exist!",
                      "<DMFT> Set Acer PrivacySutter value 0"}},
        {.name = "Acer camera without the unit",
         .vid = 0x0408,
         .pid = 0x4072,
         .acerUnit = false,
         .display = 2,
         .capable = TRUE,
         .refuses = false,
         .acerKept = false,
         .write = TspWrite(3),
         .messages = {acer, "<DMFT>  ACER\xA1@Extended is not exist  0x80004005 !",
                      "<DMFT> Set TSP mode 3"}},
        {.name = "capable camera of the Acer vendor without the unit kind",
         .vid = 0x0408,
         .pid = 0x4071,
         .acerUnit = true,
         .capable = TRUE,
         .refuses = true,
         .acerKept = false,
         .write = TspWrite(1),
         .messages = {"<DMFT> Set TSP mode 1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetCameraIds(row.vid, row.pid);
        // Restores the default units first; otherwise a shutter unit pushed for one row would
        // still be there for the next, and the rows without it would test nothing.
        camera_profile_.units = hvx::sim::DefaultCameraProfile().units;
        if (row.acerUnit) {
            camera_profile_.units.push_back(dmft_test::AcerShutterUnit());
        }
        machine_ = hvx::sim::DefaultMachineProfile();
        // A row without a display value gets nullopt, the no-shutter case.
        machine_.display_privacy_shutter = row.display;
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->PrivacyCapable(), row.capable);
        EXPECT_EQ(transform_->RefusesPrivacy(), row.refuses);
        // A non-null unit after Start() shows that it was found and kept, which the write alone
        // does not prove.
        EXPECT_EQ(transform_->AcerXu() != nullptr, row.acerKept);
        ExpectOnlyWrite(row.write);
        for (const std::string& message : row.messages) {
            EXPECT_TRUE(Logged(message)) << message;
        }
        // Works in both directions: rows that list the preparation line first must log it, and all
        // others must not, which shows that the unit is looked for on the listed Acer cameras
        // only.
        EXPECT_EQ(Logged(acer), row.messages.front() == acer);
        Release();
    }
}

}  // namespace
