// Initialisation of the vendor transform over the simulated camera: the ids parsed from the
// device path, the chip ids and firmware revision, where the device path comes from, the
// pins and what a failure while building them leaves, and the HLK probes.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vendor_test_support.h"

namespace {

using dmft_test::VendorTest;

// Starts a transform over a simulated camera and reads back what it parsed, logged and built. The
// table tests change camera_profile_ or the simulated drive for a row, clear messages_, call
// Start, check the getters and the log, and call Release before the next row. Skipping the clear
// or the Release would let one row's results reach another. The pin tests start a single transform
// to check a failed build, the lifetime of a plug-in's connection point and the pairing of outputs
// with inputs.
constexpr wchar_t kCategorySuffix[] = L"#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";

// Puts `ids` between the bus name and the interface number. For VID_1F3C&PID_7A31 the result
// begins \\?\USB#VID_1F3C&PID_7A31&MI_00# and goes on with a fixed instance and the category
// suffix, 95 characters in all.
std::wstring CameraPath(const std::wstring& ids) {
    return L"\\\\?\\USB#" + ids + L"&MI_00#6&2bbe0b5e&0&0000" + kCategorySuffix;
}

using DeviceIdsTest = VendorTest;

TEST_F(DeviceIdsTest, IdsAndCategoryComeFromTheDevicePath) {
    struct Row {
        const char* name;
        std::wstring path;
        WORD vid;
        WORD pid;
        std::vector<std::string> messages;
    };
    // The two ids stand or fall together. VID_ZZZZ zeroes the PID although 1234 is valid, and a
    // missing PID_ zeroes the VID although 1F3C is valid. A partly valid number keeps its leading
    // digits, so 12G4 gives 0x12. The log prints ids without leading zeros, as in 0x4F2.
    const Row rows[] = {
        {"the example path",
         L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-"
         L"b94699c46e44}\\GLOBAL",
         0x1F3C,
         0x7A31,
         {"<DMFT> VID:0x1F3C, PID:0x7A31", "KSCATEGORY_VIDEO_CAMERA"}},
        {"lower case",
         CameraPath(L"vid_04f2&pid_b6cb"),
         0x04F2,
         0xB6CB,
         {"<DMFT> VID:0x4F2, PID:0xB6CB"}},
        {"parsing stops at a non-hexadecimal character",
         CameraPath(L"VID_12G4&PID_0001"),
         0x12,
         0x0001,
         {"<DMFT> VID:0x12, PID:0x1"}},
        {"no hexadecimal digit",
         CameraPath(L"VID_ZZZZ&PID_1234"),
         0,
         0,
         {"Invalid format for VID or PID."}},
        {"no PID_", CameraPath(L"VID_1F3C&MX_7A31"), 0, 0, {"<DMFT> VID:0x0, PID:0x0"}},
        {"sensor camera category",
         L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#{24E552D7-6523-47F7-A647-"
         L"D3465BF1F5CA}\\GLOBAL",
         0x1F3C,
         0x7A31,
         {"KSCATEGORY_SENSOR_CAMERA"}},
        {"another category",
         L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#{00000000-0000-0000-0000-"
         L"000000000000}\\GLOBAL",
         0x1F3C,
         0x7A31,
         {"Error KSCATEGORY"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        camera_profile_.device_path = row.path;
        // Without this, a message logged for an earlier row could satisfy the check for this one.
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->Vid(), row.vid);
        EXPECT_EQ(transform_->Pid(), row.pid);
        // The link is kept as given, with its case unchanged, even where parsing the ids fails.
        EXPECT_STREQ(transform_->SymbolicLink(), row.path.c_str());
        for (const std::string& message : row.messages) {
            EXPECT_TRUE(Logged(message)) << message;
        }
        Release();
    }
}

using FirmwareTest = VendorTest;

TEST_F(FirmwareTest, ChipIdsAndRevisionComeFromTheFirmware) {
    struct Row {
        const char* name;
        bool vendorUnit;
        uint16_t chipVid, chipPid, revision, revision2;
        WORD expectVid, expectPid, expectRevision, expectRevision2;
        const char* message;
    };
    // The last row gives the firmware non-zero ids but takes away the vendor command unit. Getting
    // zeros there shows that the ids are read through that unit, with no fallback to other values.
    // The 0x80004001 in its message is E_NOTIMPL, the answer of the dummy unit.
    const Row rows[] = {
        {"default firmware", true, 0x1F3C, 0x7A31, 0x0215, 0x0001, 0x1F3C, 0x7A31, 0x0215, 0x0001,
         "<DMFT> GetFWInfo_VendorCmd : ICVid = 1f3c, ICPid=7a31, FW revsion is 0215, FW revsion2 "
         "is 0001"},
        {"other chip", true, 0x0C45, 0x6366, 0xBEEF, 0x1234, 0x0C45, 0x6366, 0xBEEF, 0x1234,
         "<DMFT> GetFWInfo_VendorCmd : ICVid = 0c45, ICPid=6366, FW revsion is BEEF, FW revsion2 "
         "is 1234"},
        {"no vendor command unit", false, 0x0C45, 0x6366, 0xBEEF, 0x1234, 0, 0, 0, 0,
         "<DMFT> cmdDevStatus 0x0A fail, hr=0x80004001"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a fresh profile, so neither a removed unit nor changed firmware
        // values carry over to the next one.
        camera_profile_ = hvx::sim::DefaultCameraProfile();
        camera_profile_.firmware.chip_vid = row.chipVid;
        camera_profile_.firmware.chip_pid = row.chipPid;
        camera_profile_.firmware.revision = row.revision;
        camera_profile_.firmware.revision2 = row.revision2;
        if (!row.vendorUnit) {
            std::erase_if(camera_profile_.units, [](const hvx::sim::ExtensionUnit& unit) {
                return IsEqualGUID(unit.guid, hvx::sim::kVendorCommandUnit);
            });
        }
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(transform_->ChipVid(), row.expectVid);
        EXPECT_EQ(transform_->ChipPid(), row.expectPid);
        EXPECT_EQ(transform_->Revision(), row.expectRevision);
        EXPECT_EQ(transform_->Revision2(), row.expectRevision2);
        EXPECT_TRUE(Logged(row.message)) << row.message;
        // Comparing two bools checks both directions: the message must appear when the unit is
        // absent and must not appear when it is present.
        EXPECT_EQ(Logged("endor cmd is not exist 0x80004005 !"), !row.vendorUnit);
        // Has to be fatal, because the pointer is used just below. It holds in every row, with or
        // without the unit.
        ASSERT_NE(transform_->VendorXu(), nullptr);
        // The absent unit is a dummy, which answers everything with E_NOTIMPL.
        BYTE answer[8] = {};
        EXPECT_EQ(transform_->VendorXu()->ReadControl(11, answer, sizeof(answer)),
                  row.vendorUnit ? S_OK : E_NOTIMPL);
        // A missing vendor unit does not stop initialisation: the single stream still gets its
        // input and output pin.
        DWORD inputs = 0;
        DWORD outputs = 0;
        EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
        EXPECT_EQ(inputs, 1u);
        EXPECT_EQ(outputs, 1u);
        Release();
    }
}

using DevicePathSourceTest = VendorTest;

// Where the device path comes from decides the ids, the registry keys and the controller.
TEST_F(DevicePathSourceTest, SymbolicLinkOrHardwareUrl) {
    const std::wstring camera = CameraPath(L"VID_1F3C&PID_7A31");
    // Puts the cut inside the instance. The path has 32 characters before the instance and 378 in
    // all, so the first 259 keep 227 of the 300 sevens and lose the category.
    const std::wstring longInstance(300, L'7');
    const std::wstring longPath =
        L"\\\\?\\USB#VID_04F2&PID_B6CB&MI_00#" + longInstance + kCategorySuffix;
    // Cut at 259 characters inside its reference string: the names are all before the cut.
    const std::wstring longTail = CameraPath(L"VID_04F2&PID_B6CB") + std::wstring(240, L'x');
    // Has no &MI_00 part, yet the row below still expects ids and registry keys, so the interface
    // number must stay optional.
    const std::wstring singleInterface =
        L"\\\\?\\USB#VID_04F2&PID_B6CB#6&2bbe0b5e&0&0000" + std::wstring(kCategorySuffix);
    // `url` without a value leaves the hardware URL unset. `keys` says whether the registry keys
    // open, and `devicePathChars` is the length of the stored path after any cut.
    struct Row {
        const char* name;
        bool symbolicLink;
        std::wstring path;
        std::optional<std::wstring> url;
        HRESULT hr;
        WORD vid, pid;
        bool keys;
        bool controller;
        size_t devicePathChars;
    };
    // The ids come from the symbolic link alone: a hardware URL leaves them 0 even when it
    // contains VID_, though its keys still open. The controller needs just some path, so it exists
    // even for the 15-character URL that opens no keys. The long tail makes 335 characters, of
    // which 259 are kept; the cut falls after the first 95, so the names survive.
    const Row rows[] = {
        {"symbolic link", true, camera, std::nullopt, S_OK, 0x1F3C, 0x7A31, true, true,
         camera.size()},
        {"hardware URL with VID_", false, camera, camera, S_OK, 0, 0, true, true, camera.size()},
        {"hardware URL without VID_", false, camera, L"HVX-CAMERA-0001", S_OK, 0, 0, false, true,
         15},
        {"neither", false, camera, std::nullopt, MF_E_ATTRIBUTENOTFOUND, 0, 0, false, false, 0},
        {"symbolic link longer than 259 characters, cut inside the instance", true, longPath,
         std::nullopt, S_OK, 0x04F2, 0xB6CB, false, true, 259},
        {"symbolic link longer than 259 characters, cut after the names", true, longTail,
         std::nullopt, S_OK, 0x04F2, 0xB6CB, true, true, 259},
        {"single-interface camera", true, singleInterface, std::nullopt, S_OK, 0x04F2, 0xB6CB,
         true, true, singleInterface.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        camera_profile_.symbolic_link = row.symbolicLink;
        camera_profile_.device_path = row.path;
        camera_profile_.hardware_url = row.url;
        messages_.clear();
        ASSERT_EQ(Start(), row.hr);
        EXPECT_EQ(transform_->Vid(), row.vid);
        EXPECT_EQ(transform_->Pid(), row.pid);
        EXPECT_EQ(transform_->SaveKey() != nullptr, row.keys);
        EXPECT_EQ(transform_->SiblingSaveKey() != nullptr, row.keys);
        EXPECT_EQ(transform_->Controller() != nullptr, row.controller);
        // The row with neither source has no controller, so these checks must be skipped there.
        if (BaseController* controller = transform_->Controller()) {
            // The controller opens its keys from the same path: the same store, or none.
            EXPECT_EQ(controller->SaveKey() != nullptr, row.keys);
            EXPECT_EQ(controller->SiblingSaveKey() != nullptr, row.keys);
            if (row.keys) {
                // Writing through the transform's key and reading through the controller's shows
                // that both lead to the same store; two non-null keys alone would not.
                WriterRegistryWord(transform_->SaveKey(), L"SameStore", 5);
                DWORD seen = 0;
                EXPECT_EQ(ReadRegistryWord(controller->SaveKey(), L"SameStore", &seen), 1);
                EXPECT_EQ(seen, 5u);
            }
        }
        EXPECT_EQ(transform_->HasSource(), SUCCEEDED(row.hr));
        // Holds for the failed row too, where the path is an empty string and not null, so wcslen
        // can be called.
        ASSERT_NE(transform_->DevicePath(), nullptr);
        EXPECT_EQ(std::wcslen(transform_->DevicePath()), row.devicePathChars);
        // Only the device path is cut. For the longest link, DevicePath has 259 characters while
        // SymbolicLink keeps all 378.
        if (row.symbolicLink) {
            EXPECT_EQ(std::wstring(transform_->SymbolicLink()), row.path);  // the whole link
        } else {
            EXPECT_EQ(transform_->SymbolicLink(), nullptr);
            // The row whose start fails does not have to log the zero ids.
            EXPECT_TRUE(Logged("m_dwVID:0000, m_dwPID:0000") || FAILED(row.hr));
        }
        // The warning must appear exactly when the path was cut. No uncut row has a path of 259
        // characters, so the length is enough to tell them apart.
        EXPECT_EQ(Logged("<DMFT> Device path longer than 259 characters, store named from its "
                         "start"),
                  row.devicePathChars == 259);
        DWORD inputs = 9;
        DWORD outputs = 9;
        EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
        // GetStreamCount still succeeds after a failed start and reports no pins.
        EXPECT_EQ(inputs, SUCCEEDED(row.hr) ? 1u : 0u);
        EXPECT_EQ(outputs, SUCCEEDED(row.hr) ? 1u : 0u);
        Release();
    }
}

TEST_F(DevicePathSourceTest, InvalidArgumentsAndSourcesWithoutInterfaces) {
    // Prepare leaves initialisation to the test, which then calls it three times on the same
    // transform. Each call gets one step further: null argument, no connected filter, a filter
    // with the wrong interface.
    Prepare();
    EXPECT_EQ(transform_->InitializeTransform(nullptr), E_INVALIDARG);
    Microsoft::WRL::ComPtr<IMFAttributes> empty;
    ASSERT_EQ(MFCreateAttributes(&empty, 1), S_OK);
    EXPECT_EQ(transform_->InitializeTransform(empty.Get()), MF_E_ATTRIBUTENOTFOUND);
    // A connected filter that is no device transform.
    ASSERT_EQ(empty->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, empty.Get()), S_OK);
    EXPECT_EQ(transform_->InitializeTransform(empty.Get()), E_NOINTERFACE);
    // The store was set as an attribute of itself and so holds a reference to itself. Without this
    // removal it would never be freed.
    EXPECT_EQ(empty->DeleteItem(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL), S_OK);
    EXPECT_FALSE(transform_->HasSource());
    EXPECT_EQ(transform_->Controller(), nullptr);
}

using PinBuildTest = VendorTest;

// A failure while the second input pin is created drops every pin and the source, and the
// transform still shuts down and goes away (the fixture checks).
TEST_F(PinBuildTest, FailureOnTheSecondInputPinLeavesNoPinsAndNoSource) {
    camera_profile_ = dmft_test::TwoColourStreams();
    hvx::sim::FaultRule rule;
    // The rule applies to attribute requests for stream 1 alone, so stream 0 gets through and a
    // pin already exists when the failure comes.
    rule.kinds = hvx::sim::KindBit(hvx::sim::RequestKind::kStreamAttributes);
    rule.stream = 1;
    rule.status = static_cast<HRESULT>(0x8007001F);
    camera_profile_.faults = {rule};
    // The camera's error must come out of Start unchanged, not replaced by a general one.
    EXPECT_EQ(Start(), static_cast<HRESULT>(0x8007001F));
    dmft_test::ExpectNothingBuilt(transform_.Get());
    // The failure skips the subscriber lookup and the mode push.
    EXPECT_EQ(transform_->SubscriberClass(), 0u);
    EXPECT_TRUE(SetRequests().empty());
}

// A plug-in holds its stream's connection point for as long as it likes; that must not keep
// the transform alive once the pipeline lets it go, even without Shutdown.
TEST_F(PinBuildTest, APluginsConnectionPointDoesNotKeepAReleasedTransformAlive) {
    constexpr GUID kPluginClsid = {
        0x6B2E4C1A, 0x93F0, 0x4D7E, {0x8A, 0x51, 0xC2, 0xD0, 0x4F, 0x9B, 0x7E, 0x36}};
    camera_profile_.streams[0].plugin_clsid = kPluginClsid;
    ASSERT_EQ(Start(), S_OK);
    // Declared outside the block so that it outlives the output's attribute store. Once the block
    // ends, the connection point is all the test holds besides transform_.
    Microsoft::WRL::ComPtr<IKsControl> point;
    {
        Microsoft::WRL::ComPtr<IMFAttributes> output;
        ASSERT_EQ(transform_->GetOutputStreamAttributes(0, &output), S_OK);
        ASSERT_EQ(output->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT,
                                     IID_IKsControl,
                                     reinterpret_cast<void**>(point.GetAddressOf())),
                  S_OK);
    }
    KSPROPERTY_CAMERACONTROL_S request{};
    request.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    request.Property.Id = KSPROPERTY_CAMERACONTROL_ZOOM;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_CAMERACONTROL_S data{};
    ULONG returned = 0;
    // The plug-in's requests go through the transform to the camera.
    EXPECT_EQ(point->KsProperty(&request.Property, sizeof(request), &data, sizeof(data), &returned),
              S_OK);
    EXPECT_EQ(returned, sizeof(data));

    transform_.Reset();  // the pipeline's last reference
    // Only the plug-in's connection point is left, and it keeps the module loaded.
    EXPECT_EQ(dmft::LiveObjectCount(), 1) << "the transform or its pins live on";
    // The remaining object must count for the module as well, or the DLL could be unloaded while
    // the plug-in can still call into it.
    EXPECT_EQ(g_lModuleObjects, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The request that succeeded before must now be refused: the connection point outlives the
    // transform and has to notice that it is gone.
    EXPECT_EQ(point->KsProperty(&request.Property, sizeof(request), &data, sizeof(data), &returned),
              MF_E_SHUTDOWN);
    point.Reset();
    EXPECT_EQ(dmft::LiveObjectCount(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(PinBuildTest, StreamWithoutTypesGetsNoOutputAndShiftsNothing) {
    camera_profile_ = dmft_test::TwoColourStreams();
    hvx::sim::StreamProfile third = camera_profile_.streams[0];
    // The id differs from the stream's position, 2, so the checks below can tell ids from indexes.
    third.id = 7;
    camera_profile_.streams.push_back(third);
    camera_profile_.streams[1].types.clear();  // stream 1 offers nothing
    ASSERT_EQ(Start(), S_OK);
    DWORD inputs = 0;
    DWORD outputs = 0;
    ASSERT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 3u);
    // The stream without types keeps its input pin but gets no output, hence three inputs and two
    // outputs.
    EXPECT_EQ(outputs, 2u);
    DWORD inputIds[3] = {};
    DWORD outputIds[2] = {};
    ASSERT_EQ(transform_->GetStreamIDs(3, inputIds, 2, outputIds), S_OK);
    EXPECT_EQ(std::vector<DWORD>(inputIds, inputIds + 3), (std::vector<DWORD>{0, 1, 7}));
    EXPECT_EQ(std::vector<DWORD>(outputIds, outputIds + 2), (std::vector<DWORD>{0, 1}));
    struct Row {
        DWORD output;
        DWORD input;
    };
    // Outputs are numbered without gaps, so output 1 belongs to input 7, the third stream. Pairing
    // by equal number would wrongly give input 1.
    for (const Row& row : {Row{0, 0}, Row{1, 7}}) {
        SCOPED_TRACE(row.output);
        DWORD input = 99;
        MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
        EXPECT_EQ(transform_->GetAllocatorUsage(row.output, &input, &usage), S_OK);
        EXPECT_EQ(input, row.input);
    }
}

using HlkProbeTest = VendorTest;

TEST_F(HlkProbeTest, ProbesListTheJobFolders) {
    struct Row {
        const char* name;
        const char* folder;  // under drive C, created with one folder and one file; or null
        std::vector<std::string> expected;
    };
    // The order within a row counts, since whole lists are compared: the HLK folder is reported
    // before the ARM one, and the file before the directory.
    const Row rows[] = {
        {"no job folders",
         nullptr,
         {"Path not found: [C:\\HLK\\JobsWorkingDir\\JobRuns]",
          "Path not found: [C:\\Data\\Test\\Bin\\WTT\\JobsWorkingDir\\JobRuns]"}},
        {"HLK jobs",
         "HLK/JobsWorkingDir/JobRuns",
         {"Find File: job.log", "Find Directory: Run1",
          "Path not found: [C:\\Data\\Test\\Bin\\WTT\\JobsWorkingDir\\JobRuns]"}},
        {"ARM HLK jobs",
         "Data/Test/Bin/WTT/JobsWorkingDir/JobRuns",
         {"Path not found: [C:\\HLK\\JobsWorkingDir\\JobRuns]", "Find File: job.log",
          "Find Directory: Run1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // Removes the folders of the row before; otherwise the ARM row would find the HLK jobs
        // too. The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove_all(drive_.DriveC(), ignored);
        if (row.folder != nullptr) {
            const std::filesystem::path folder = drive_.DriveC() / row.folder;
            std::filesystem::create_directories(folder / "Run1");
            // The stream is a temporary, so the file is written and closed by the end of this
            // statement, before Start looks for it.
            std::ofstream(folder / "job.log") << "x";
        }
        messages_.clear();
        ASSERT_EQ(Start(), S_OK);
        std::vector<std::string> probes;
        // Keeps just the probe messages, in the order they were logged, so the comparison also
        // catches an unexpected extra find.
        for (const std::string& message : messages_) {
            if (message.starts_with("Path not found") || message.starts_with("Find File") ||
                message.starts_with("Find Directory")) {
                probes.push_back(message);
            }
        }
        EXPECT_EQ(probes, row.expected);
        Release();
    }
}

}  // namespace
