// Profiles: every documented JSON field changes the simulated device or machine as described,
// bad profiles are refused with the file, the field and the reason, the shipped examples
// load, and the machine part writes exactly its registry values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "frame_clock.h"
#include "hvx/guids.h"
#include "hvx/kernel.h"
#include "hvx/registry.h"
#include "hvx/system.h"
#include "hvx/text.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/machine.h"
#include "sim_test_util.h"
#include "winreg.h"

namespace {

using namespace simtest;
using hvx::sim::Camera;
using hvx::sim::kExtendedUnit;
using hvx::sim::kVendorCommandUnit;
using hvx::sim::Profile;
using hvx::sim::ProfileError;

// As in the request tests, the cast turns an unsigned literal into the signed HRESULT type that
// the comparisons expect.
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

// mkdtemp replaces the X characters in place, so the template has to be a writable array and not a
// string literal. An empty result means that the folder could not be created; callers must check
// for it before they use or remove the path.
std::string TempFolder() {
    char folder[] = "/tmp/hvxsim-profile-XXXXXX";
    return mkdtemp(folder) != nullptr ? folder : "";
}

// The using declarations make the camera and filter public, because the checks in the field table
// are lambdas that reach them through a ProfileTest reference from another class, where protected
// access would not compile.
class ProfileTest : public CameraFixture {
  public:
    using CameraFixture::camera_;
    using CameraFixture::filter_;

  protected:
    // The base fixture comes first. The folder is asserted because it serves as the base for
    // relative paths in a profile and is deleted recursively at the end.
    void SetUp() override {
        CameraFixture::SetUp();
        folder_ = TempFolder();
        ASSERT_FALSE(folder_.empty());
    }
    // The source belongs to the camera, so it is released before the base fixture takes the camera
    // down. The folder goes last, since a camera may keep its firmware state file in it.
    void TearDown() override {
        source_.Reset();
        CameraFixture::TearDown();
        std::filesystem::remove_all(folder_);
    }

    // Parses `text` as the file "test.json" in the test's folder and builds its camera.
    void Load(const std::string& text) {
        // A failed assertion here returns from Load alone, not from the test. Callers have to
        // check HasFatalFailure before they touch the camera or the source.
        ProfileError error;
        ASSERT_EQ(hvx::sim::ParseProfile(text, "test.json", folder_, &profile_, &error), S_OK)
            << error.Message();
        // The source of the previous camera is let go before Build replaces that camera. It is
        // then fetched again, so source_ and camera_ belong together after a successful Load.
        source_.Reset();
        Build(profile_.camera);
        ASSERT_EQ(camera_->GetSource(IID_IMFDeviceTransform, &source_), S_OK);
    }

  public:
    // Reads a string attribute of the source. A missing value gives the marker "(absent)", and so
    // does one that does not fit in 400 characters. EXPECT is used because a gtest ASSERT cannot
    // leave a function that returns a value.
    std::wstring SourceString(const GUID& key) {
        ComPtr<IMFAttributes> store;
        EXPECT_EQ(camera_->GetSourceAttributes(&store), S_OK);
        wchar_t text[400] = {};
        return store->GetString(key, text, 400, nullptr) == S_OK ? text : L"(absent)";
    }

    std::string folder_;
    Profile profile_;
    ComPtr<IMFDeviceTransform> source_;
};

// One case of the field table: the JSON is loaded into a new camera, and then the check looks at
// the effect through the test's public members.
struct FieldRow {
    const char* field;
    const char* json;
    std::function<void(ProfileTest&)> check;
};

TEST_F(ProfileTest, EachCameraFieldChangesTheDevice) {
    const FieldRow rows[] = {
        {"usb", R"({"camera": {"usb": {"vid": "0x04F2", "pid": 47265}}})",
         [](ProfileTest& t) {
             // Numbers may be written as hex strings or plain integers: 47265 is 0xB8A1. Both ids
             // end up in the device path as four hex digits, and the path then feeds the symbolic
             // link and the hardware URL.
             auto& f = t;
             const std::wstring path =
                 L"\\\\?\\USB#VID_04F2&PID_B8A1&MI_00#6&2bbe0b5e&0&0000#"
                 L"{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";
             EXPECT_TRUE(f.SourceString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK) ==
                         path);
             EXPECT_EQ(f.profile_.camera.vid, 0x04F2);
             EXPECT_TRUE(*f.profile_.camera.hardware_url == path);  // the URL follows the path
         }},
        {"device_path", R"({"camera": {"device_path": "\\\\?\\USB#vid_12g4&PID_0001#x#y"}})",
         [](ProfileTest& t) {
             // An explicit path is used as written. This one contains "12g4", which is not a hex
             // number, and it is still passed on without being parsed or corrected.
             auto& f = t;
             EXPECT_TRUE(f.SourceString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK) ==
                         L"\\\\?\\USB#vid_12g4&PID_0001#x#y");
         }},
        {"device_mft_clsid",
         R"({"camera": {"device_mft_clsid": "{0b6e0c5d-2f41-4a7c-9e38-d15a62f7c804}"}})",
         [](ProfileTest& t) {
             // The profile has the GUID in lower case with braces and the check has it in upper
             // case without them. Comparing GUID values makes the spelling irrelevant.
             EXPECT_EQ(t.profile_.camera.device_mft_clsid,
                       hvx::MakeGuid("0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804"));
         }},
        {"device_mft_clsid null", R"({"camera": {"device_mft_clsid": null}})",
         [](ProfileTest& t) {
             // Null and "installed" both leave the CLSID empty, so the separate flag is what tells
             // them apart: null means no transform, while "installed" leaves the choice to what
             // the installation registered.
             EXPECT_FALSE(t.profile_.camera.device_mft_clsid.has_value());
             EXPECT_FALSE(t.profile_.camera.device_mft_installed);
         }},
        {"device_mft_clsid installed", R"({"camera": {"device_mft_clsid": "installed"}})",
         [](ProfileTest& t) {
             EXPECT_FALSE(t.profile_.camera.device_mft_clsid.has_value());
             EXPECT_TRUE(t.profile_.camera.device_mft_installed);
         }},
        {"symbolic_link", R"({"camera": {"symbolic_link": false}})",
         [](ProfileTest& t) {
             // Switching the link off removes the attribute from the source altogether, so the
             // lookup yields the marker and not an empty string.
             auto& f = t;
             EXPECT_TRUE(f.SourceString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK) ==
                         L"(absent)");
         }},
        {"hardware_url", R"({"camera": {"hardware_url": "USB\\VID_1F3C&PID_7A31"}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The hardware URL is an attribute of the transform, not of the source attributes
             // that SourceString reads, so the check goes through IMFTransform.
             ComPtr<IMFTransform> transform;
             ASSERT_EQ(f.source_.As(&transform), S_OK);
             ComPtr<IMFAttributes> attributes;
             ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
             wchar_t url[64] = {};
             ASSERT_EQ(attributes->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, nullptr),
                       S_OK);
             EXPECT_STREQ(url, L"USB\\VID_1F3C&PID_7A31");
         }},
        {"topology.nodes",
         R"({"camera": {"topology": {"nodes": 4}, "missing_units": ["extended"]}})",
         [](ProfileTest& t) {
             // With 4 nodes the valid ones are 0 to 3. The extended unit sits at node 4 by default
             // and would make the profile invalid, so the JSON leaves it out. Node 3 then exists
             // without the set, and node 4 does not exist.
             auto& f = t;
             const auto probe = [&](ULONG node) {
                 return Send(f.filter_.Get(),
                             NodeRequest(kExtendedUnit, 0, KSPROPERTY_TYPE_SETSUPPORT, node), 4)
                     .hr;
             };
             EXPECT_EQ(probe(3), static_cast<HRESULT>(0x80070492));
             EXPECT_EQ(probe(4), kNotFound);
         }},
        {"units",
         R"({"camera": {"units": [{"name": "mine", "guid": "6B2E4C1A-93F0-4D7E-8A51-C2D04F9B7E36",
             "node": 5, "source_ids": [1, 4], "controls": [{"id": 3, "length": 2}]}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             const GUID mine = hvx::MakeGuid("6B2E4C1A-93F0-4D7E-8A51-C2D04F9B7E36");
             // After the 16 GUID bytes come 1 control, 2 input pins with sources 1 and 4, a bitmap
             // size of 1, the bitmap 0x04 because id 3 is bit 2, and iExtension 0.
             const Reply info = NodeGet(f.filter_.Get(), mine, 0, 5, 64);
             ASSERT_EQ(info.hr, S_OK);
             EXPECT_EQ(Bytes(info.data.begin() + 16, info.data.begin() + info.returned),
                       Hex({1, 2, 1, 4, 1, 0x04, 0}));
             // A "units" list replaces the default units instead of adding to them, so the vendor
             // unit is gone from node 3.
             EXPECT_EQ(Send(f.filter_.Get(),
                            NodeRequest(kVendorCommandUnit, 0, KSPROPERTY_TYPE_SETSUPPORT, 3), 4)
                           .hr,
                       static_cast<HRESULT>(0x80070492));
         }},
        {"missing_units",
         R"({"camera": {"missing_units": ["{7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57}"]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The loop runs past the 7 default nodes. Nodes inside and outside the topology give
             // different errors, so the check asks for anything but success. The second default
             // unit stays, as the count after the loop shows.
             for (ULONG node = 0; node < 12; ++node) {
                 SCOPED_TRACE(node);
                 EXPECT_NE(
                     Send(f.filter_.Get(),
                          NodeRequest(kVendorCommandUnit, 0, KSPROPERTY_TYPE_SETSUPPORT, node), 4)
                         .hr,
                     S_OK);
             }
             EXPECT_EQ(f.profile_.camera.units.size(), 1u);
         }},
        {"num_controls and controls_bitmap",
         R"({"camera": {"units": [{"guid": "{7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57}", "node": 3,
             "num_controls": 7, "controls_bitmap": "FF 00 00 00 01",
             "controls": [{"id": 1, "length": 1}]}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The declared values override those derived from the control list. The unit has one
             // control but reports 7, a bitmap size of 5 and the five bytes as given. Without
             // source_ids the pin count is 0, so the bitmap size follows it directly.
             const Reply info = NodeGet(f.filter_.Get(), kVendorCommandUnit, 0, 3, 64);
             ASSERT_EQ(info.hr, S_OK);
             EXPECT_EQ(Bytes(info.data.begin() + 16, info.data.begin() + info.returned),
                       Hex({7, 0, 5, 0xFF, 0, 0, 0, 1, 0}));
             // Bit 1 is declared, but the unit has no control 2.
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 2, 3, 0).hr, kNotFound);
         }},
        {"control value and access",
         R"({"camera": {"units": [{"guid": "{A3F09B61-58C2-4E7D-8A05-D1B47C3E9F26}", "node": 2,
             "controls": [{"id": 25, "length": 4, "access": "get", "value": "05 00"}]}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The value has two bytes and the control four, so the rest is filled with zeros.
             // Access "get" shows up as flag 1, and a write of the correct length is refused.
             EXPECT_EQ(NodeGet(f.filter_.Get(), kExtendedUnit, 25, 2, 4).data, Hex({5, 0, 0, 0}));
             EXPECT_EQ(Send(f.filter_.Get(),
                            NodeRequest(kExtendedUnit, 25, KSPROPERTY_TYPE_BASICSUPPORT, 2), 4)
                           .data,
                       Hex({1, 0, 0, 0}));
             EXPECT_EQ(NodeSet(f.filter_.Get(), kExtendedUnit, 25, 2, Hex({1, 0, 0, 0})).hr,
                       static_cast<HRESULT>(0x80070001));
         }},
        {"firmware ids",
         R"({"camera": {"firmware": {"chip_vid": "0x0408", "chip_pid": "0x4072",
             "revision": 258, "revision2": "0xBEEF", "status_block_size": 16, "status_fill": 170}}})",
         [](ProfileTest& t) {
             auto& f = t;
             // A query takes two requests in a fixed order: a write to control 10 names the offset
             // in byte 2 and the length in byte 4, and the following read of control 11 returns
             // that part of the status block. Without the write, the read would not refer to the
             // wanted offset.
             const auto query = [&](int offset) {
                 EXPECT_EQ(NodeSet(f.filter_.Get(), kVendorCommandUnit, 10, 3,
                                   Hex({0, 0xCD, offset, 0, 8, 0, 0, 0}))
                               .hr,
                           S_OK);
                 return NodeGet(f.filter_.Get(), kVendorCommandUnit, 11, 3, 8).data;
             };
             // The ids are stored little-endian, so 0x0408 reads as 08 04 and 0x4072 as 72 40.
             // Bytes that belong to no field carry the fill value 170, which is 0xAA.
             EXPECT_EQ(query(0), Hex({0x08, 0x04, 0x72, 0x40, 0xAA, 0xAA, 0xAA, 0xAA}));
             // This half starts at offset 8, so the revision 258, or 0x0102, sits at offsets 10
             // and 11 as 02 01, and 0xBEEF follows at 12 and 13.
             EXPECT_EQ(query(8), Hex({0xAA, 0xAA, 0x02, 0x01, 0xEF, 0xBE, 0xAA, 0xAA}));
             // Offset 9 plus 8 bytes ends at 17, one past the block. The range is checked when the
             // command is written, so the error arrives there and not at the read.
             EXPECT_EQ(NodeSet(f.filter_.Get(), kVendorCommandUnit, 10, 3,
                               Hex({0, 0xCD, 9, 0, 8, 0, 0, 0}))
                           .hr,
                       static_cast<HRESULT>(0x8007001F));  // past the 16-byte block
         }},
        {"firmware shared_state", R"({"camera": {"firmware": {"shared_state": "fw.state"}}})",
         [](ProfileTest& t) {
             auto& f = t;
             // A relative name is resolved against the profile's folder. The file exists once the
             // camera is built, and the permission bits must be read and write for the owner
             // alone.
             EXPECT_EQ(f.profile_.camera.firmware.shared_state, f.folder_ + "/fw.state");
             struct stat info {};
             ASSERT_EQ(stat((f.folder_ + "/fw.state").c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 0777, 0600u);
         }},
        {"camera_controls",
         R"({"camera": {"camera_controls": [{"id": 6, "min": 0, "max": 50, "step": 5,
             "default": 10, "value": 20, "flags": "auto", "capabilities": "auto_manual"}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The reply starts with the 24-byte KSPROPERTY, so the value is at offset 24. It is
             // the 20 from "value" and not the default 10, the flags 1 stand for auto, and the
             // capabilities 3 for auto plus manual.
             KSPROPERTY focus{PROPSETID_VIDCAP_CAMERACONTROL, 6, KSPROPERTY_TYPE_GET};
             const Reply reply = Send(f.filter_.Get(), focus, 40);
             ASSERT_EQ(reply.hr, S_OK);
             EXPECT_EQ(Bytes(reply.data.begin() + 24, reply.data.end()),
                       Hex({20, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0,
                            0}));  // value, flags, capabilities, padding
             // The list replaces the default controls. The privacy control is not in it, so its id
             // is no longer found.
             KSPROPERTY privacy{PROPSETID_VIDCAP_CAMERACONTROL, 8, KSPROPERTY_TYPE_GET};
             EXPECT_EQ(Send(f.filter_.Get(), privacy, 40).hr, kNotFound);
         }},
        {"video_procamp",
         R"({"camera": {"video_procamp": [{"id": 0, "min": -10, "max": 10, "default": -3}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             KSPROPERTY brightness{PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET};
             // No "value" is given, so the control starts at its default. In little-endian two's
             // complement, -3 is FD FF FF FF.
             const Reply reply = Send(f.filter_.Get(), brightness, 40);
             ASSERT_EQ(reply.hr, S_OK);
             EXPECT_EQ(Bytes(reply.data.begin() + 24, reply.data.begin() + 28),
                       Hex({0xFD, 0xFF, 0xFF, 0xFF}));
         }},
        {"hardware_url null", R"({"camera": {"hardware_url": null}})",
         [](ProfileTest& t) {
             auto& f = t;
             ComPtr<IMFTransform> transform;
             ASSERT_EQ(f.source_.As(&transform), S_OK);
             ComPtr<IMFAttributes> attributes;
             ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
             // GetItem with no output only tests whether the attribute exists. Null removes the
             // URL, whereas a profile without the field gets one that follows the device path.
             EXPECT_EQ(attributes->GetItem(MFT_ENUM_HARDWARE_URL_Attribute, nullptr),
                       MF_E_ATTRIBUTENOTFOUND);
         }},
        {"camera_controls access and events",
         R"({"camera": {"camera_controls": [{"id": 8, "min": 0, "max": 1, "access": "get"},
             {"id": 3, "min": 100, "max": 200, "events": true}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The value 1 is inside the control's range, so the read-only access is what refuses
             // the write.
             KSPROPERTY_CAMERACONTROL_S set{};
             set.Property = {PROPSETID_VIDCAP_CAMERACONTROL, 8, KSPROPERTY_TYPE_SET};
             set.Value = 1;
             EXPECT_EQ(Send(f.filter_.Get(), set, 40).hr, static_cast<HRESULT>(0x80070001));
             KSEVENTDATA data{};
             data.NotificationType = KSEVENTF_EVENT_HANDLE;
             data.EventHandle.Event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             ULONG returned = 0;
             // A listed control raises events if it says so. This privacy entry has no "events"
             // field and refuses the registration, while the zoom entry below asks for events and
             // accepts it.
             KSEVENT privacy{PROPSETID_VIDCAP_CAMERACONTROL, 8, KSEVENT_TYPE_ENABLE};
             EXPECT_EQ(
                 f.filter_->KsEvent(&privacy, sizeof(privacy), &data, sizeof(data), &returned),
                 kNotFound);
             KSEVENT zoom{PROPSETID_VIDCAP_CAMERACONTROL, 3, KSEVENT_TYPE_ENABLE};
             EXPECT_EQ(f.filter_->KsEvent(&zoom, sizeof(zoom), &data, sizeof(data), &returned),
                       S_OK);
             // The event data is a local variable and its handle is about to be closed, so the
             // registration has to be removed first.
             EXPECT_EQ(f.filter_->KsEvent(nullptr, 0, &data, sizeof(data), &returned), S_OK);
             CloseHandle(data.EventHandle.Event);
         }},
        {"methods", R"({"camera": {"methods": [{"set": "extended", "id": 4}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // The method carries no payload: a null pointer with length 0 is accepted for a
             // method that the profile lists.
             KSMETHOD method{kExtendedUnit, 4, KSMETHOD_TYPE_SEND};
             ULONG returned = 0;
             EXPECT_EQ(f.filter_->KsMethod(&method, sizeof(method), nullptr, 0, &returned), S_OK);
         }},
        {"streams",
         R"({"camera": {"streams": [{"id": 7, "category": "preview",
             "frame_source_types": ["color", "infrared"], "plugin_clsid": "{6B2E4C1A-93F0-4D7E-8A51-C2D04F9B7E36}",
             "sample_times": false, "buffers": 1,
             "types": [{"subtype": "RGB32", "width": 16, "height": 8, "fps": [30000, 1001]}]}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             DWORD id = 0;
             // The stream is addressed by its id 7 in all the calls below, although it is the
             // camera's first and only stream.
             ASSERT_EQ(f.source_->GetStreamIDs(0, nullptr, 1, &id), S_OK);
             EXPECT_EQ(id, 7u);
             ComPtr<IMFAttributes> store;
             ASSERT_EQ(f.source_->GetOutputStreamAttributes(7, &store), S_OK);
             GUID category{};
             ASSERT_EQ(store->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
             EXPECT_EQ(category, PINNAME_VIDEO_PREVIEW);
             // The frame source types are bits: color is 1 and infrared is 2, which gives 3.
             EXPECT_EQ(
                 MFGetAttributeUINT32(store.Get(), MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 0),
                 3u);
             GUID plugin{};
             ASSERT_EQ(store->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &plugin), S_OK);
             EXPECT_EQ(plugin, hvx::MakeGuid("6B2E4C1A-93F0-4D7E-8A51-C2D04F9B7E36"));
             ComPtr<IMFMediaType> type;
             ASSERT_EQ(f.source_->GetOutputAvailableType(7, 0, &type), S_OK);
             UINT32 numerator = 0;
             UINT32 denominator = 0;
             ASSERT_EQ(MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, &numerator, &denominator),
                       S_OK);
             EXPECT_EQ(numerator, 30000u);
             EXPECT_EQ(denominator, 1001u);
             // The stream has to run with one of its types before a frame can be taken from it.
             ASSERT_EQ(f.source_->SetOutputStreamState(7, type.Get(), DeviceStreamState_Run, 0),
                       S_OK);
             ComPtr<IMFSample> frame;
             ASSERT_EQ(f.camera_->NextFrame(7, &frame), S_OK);
             LONGLONG time = 0;
             // With "sample_times" off the sample has no timestamp at all, which Media Foundation
             // reports as an error and not as time 0.
             EXPECT_EQ(frame->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
             DWORD length = 0;
             ASSERT_EQ(frame->GetTotalLength(&length), S_OK);
             // RGB32 has 4 bytes a pixel, so 16 by 8 pixels make 512 bytes.
             EXPECT_EQ(length, 16u * 8 * 4);
             // The stream owns one buffer and the variable frame still holds it. Releasing that
             // sample before this call would free the buffer and the expected error would not
             // occur.
             ComPtr<IMFSample> second;
             EXPECT_EQ(f.camera_->NextFrame(7, &second), hvx::sim::kSampleAllocatorEmpty);
         }},
        {"faults",
         R"({"camera": {"faults": [{"request": ["property_get", "property_set"], "set": "vendor_command",
             "id": 1, "node": 3, "nth": 2, "times": 2, "status": "0x80070015"}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // Reads and writes of control 1 share one counter. The first read passes, the write
             // is the second match and fails, the next read is the third and fails, and the fourth
             // match passes since "times" is 2. Control 2 does not match the rule.
             const HRESULT not_ready = static_cast<HRESULT>(0x80070015);
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr, S_OK);
             EXPECT_EQ(NodeSet(f.filter_.Get(), kVendorCommandUnit, 1, 3, Hex({1, 2})).hr,
                       not_ready);
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr, not_ready);
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr, S_OK);
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 2, 3, 4).hr, S_OK);
         }},
        {"faults of a stream",
         R"({"camera": {"faults": [{"request": ["frame", "stream_state"], "stream": 0,
             "nth": 2, "times": 0, "status": "0x8007001F"}]}})",
         [](ProfileTest& t) {
             auto& f = t;
             // Changes of stream state and frames are counted together. Starting the stream is the
             // first match and passes, the frame is the second and fails, and with "times" 0 the
             // stop and anything later on stream 0 fails too.
             ComPtr<IMFMediaType> type;
             ASSERT_EQ(f.source_->GetOutputAvailableType(0, 0, &type), S_OK);
             ASSERT_EQ(f.source_->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0),
                       S_OK);
             ComPtr<IMFSample> frame;
             EXPECT_EQ(f.camera_->NextFrame(0, &frame), static_cast<HRESULT>(0x8007001F));
             EXPECT_EQ(f.source_->SetOutputStreamState(0, type.Get(), DeviceStreamState_Stop, 0),
                       static_cast<HRESULT>(0x8007001F));
             // The filter's requests are not a stream's.
             EXPECT_EQ(NodeGet(f.filter_.Get(), kVendorCommandUnit, 1, 3, 2).hr, S_OK);
         }},
    };
    for (const FieldRow& row : rows) {
        SCOPED_TRACE(row.field);
        Load(row.json);
        // An assertion that failed inside Load has not ended this test. Going on would run the
        // check against a camera or source that was not built.
        if (HasFatalFailure()) {
            return;
        }
        // The check gets the test object itself, which holds the newly built camera, its source
        // and the parsed profile.
        row.check(*this);
    }
}

// A stream with one type, and nine of them: one more than the pipeline runs.
constexpr const char* kOneType = R"({"types": [{"subtype": "NV12", "width": 64, "height": 48}]})";
// Builds a profile with nine streams of one type each. They carry no ids, and each gets its
// position as its id, so they do not clash and the count is the single fault.
std::string NineStreams() {
    std::string text = R"({"camera": {"streams": [)";
    for (int i = 0; i < 9; ++i) {
        text += std::string(i > 0 ? ", " : "") + kOneType;
    }
    return text + "]}}";
}

// One refused profile. The field is compared in full, and is empty when the document as a whole
// has the wrong type; the reason is matched as a part of the message.
struct BadRow {
    const char* json;
    const char* field;
    const char* reason;  // a part of the reason
};

TEST(ProfileErrors, BadProfilesNameTheFileFieldAndReason) {
    // A row keeps a plain pointer into this string, so the string has to be declared before the
    // table and outlive it.
    const std::string nine_streams = NineStreams();
    // Fields are named by their path with list indices, as in "camera.units[0].node". Broken JSON
    // has no path, so a position takes its place: in the row for "name" the unexpected brace is
    // character 21. Limits count from zero, so node 3 is already outside a topology of 3 nodes. A
    // stream without an id takes its position, so the first one clashes with the explicit 0 after
    // it.
    const BadRow rows[] = {
        {R"({"camera": {"usb": {"vid": "0x1F3C", "pid": 70000}}})", "camera.usb.pid",
         "70000 is outside 0..65535"},
        {R"({"camera": {"colour": 1}})", "camera.colour", "unknown field"},
        {R"({"camera": {"device_mft_clsid": "QvDMFTIL"}})", "camera.device_mft_clsid",
         "expected a GUID such as {7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57}, got \"QvDMFTIL\""},
        {R"({"camera": {"device_mft_clsid": 1}})", "camera.device_mft_clsid", "expected a string"},
        {R"({"camera": {"name": }})", "line 1, column 21", "not valid JSON"},
        {R"([1, 2])", "", "expected an object"},
        {R"({"camera": {"units": [{"guid": "{7C1D5E20-3A84-4F6B-B912}", "node": 3}]}})",
         "camera.units[0].guid", "expected a GUID"},
        {R"({"camera": {"units": [{"guid": "{7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57}"}]}})",
         "camera.units[0]", "needs \"guid\" and \"node\""},
        {R"({"camera": {"topology": {"nodes": 3}}})", "camera.units[0].node",
         "node 3 is outside the topology of 3 nodes"},
        {R"({"camera": {"streams": [{"types": []}, {"id": 0, "types": []}]}})",
         "camera.streams[1].id", "stream 0 is listed twice"},
        {R"({"camera": {"streams": [{"types": [{"subtype": "NV12", "width": 641, "height": 480}]}]}})",
         "camera.streams[0].types[0].width", "even width"},
        {R"({"camera": {"streams": [{"types": [{"subtype": "NV21", "width": 640, "height": 480}]}]}})",
         "camera.streams[0].types[0].subtype", "unknown subtype \"NV21\""},
        {R"({"camera": {"streams": [{"types": [{"subtype": "NV12", "width": 640, "height": 480,
             "fps": [4294967295, 1]}]}]}})",
         "camera.streams[0].types[0].fps",
         "4294967295/1 is outside 1/60 to 1000 frames per second"},
        {R"({"camera": {"streams": [{"types": [{"subtype": "NV12", "width": 640, "height": 480,
             "fps": [1, 4294967295]}]}]}})",
         "camera.streams[0].types[0].fps",
         "1/4294967295 is outside 1/60 to 1000 frames per second"},
        {nine_streams.c_str(), "camera.streams",
         "9 streams with types that are not custom would become output streams; the pipeline "
         "runs at most 8"},
        {R"({"camera": {"faults": [{"request": "frame", "status": 0}]}})",
         "camera.faults[0].status", "a fault status is a failure code"},
        {R"({"camera": {"faults": [{"request": "frames", "status": "0x80004005"}]}})",
         "camera.faults[0].request", "unknown name \"frames\""},
        {R"({"camera": {"missing_units": ["acer"]}})", "camera.missing_units[0]",
         "no unit \"acer\" to leave out"},
        {R"({"camera": {"units": [{"guid": "A3F09B61-58C2-4E7D-8A05-D1B47C3E9F26", "node": 1,
             "controls": [{"id": 1, "length": 2, "value": "ABC"}]}]}})",
         "camera.units[0].controls[0].value", "an odd number of hex digits"},
        {R"({"camera": {"units": [{"guid": "A3F09B61-58C2-4E7D-8A05-D1B47C3E9F26", "node": 1,
             "controls": [{"id": 1, "length": 2, "value": "01 02 03"}]}]}})",
         "camera.units[0].controls[0].value", "longer than the control"},
        {R"({"camera": {"camera_controls": [{"id": 8, "min": 2, "max": 1}]}})",
         "camera.camera_controls[0].min", "min is above max"},
        {R"({"machine": {"os": {"build": "22H2"}}})", "machine.os.build",
         "expected a whole number"},
        {R"({"machine": {"privacy_shutter": {"display": true}}})",
         "machine.privacy_shutter.display", "expected a whole number"},
        {R"({"machine": {"oem_privacy_mode": {"value": 3, "type": "REG_SZ"}}})",
         "machine.oem_privacy_mode.type", "expected \"REG_DWORD\" or \"REG_BINARY\""},
        {R"({"machine": {"oem_privacy_mode": {"type": "REG_BINARY"}}})",
         "machine.oem_privacy_mode.value", "missing"},
        {R"({"machine": {"privacy_shutter": {"camera": {"value": 1, "bytes": 2}}}})",
         "machine.privacy_shutter.camera.bytes", "unknown field"},
    };
    for (const BadRow& row : rows) {
        SCOPED_TRACE(row.json);
        Profile profile;
        // The marker checks that a refused profile leaves the caller's object as it was, without
        // some fields already filled in.
        profile.name = "untouched";
        ProfileError error;
        EXPECT_EQ(hvx::sim::ParseProfile(row.json, "bad.json", "/tmp", &profile, &error),
                  kInvalidData);
        EXPECT_EQ(error.file, "bad.json");
        EXPECT_EQ(error.field, row.field);
        EXPECT_NE(error.reason.find(row.reason), std::string::npos) << error.reason;
        EXPECT_EQ(profile.name, "untouched");
    }
    ProfileError error;
    Profile profile;
    // The first row is parsed once more to check how the file, the field and the reason are joined
    // into one message.
    hvx::sim::ParseProfile(rows[0].json, "bad.json", "", &profile, &error);
    EXPECT_EQ(error.Message(), "bad.json: camera.usb.pid: 70000 is outside 0..65535");
}

// Rates with 32-bit parts near their limits are accepted where they are ordinary rates, and
// their frames fall due exactly: index * 10^9 * denominator passes 64 bits after 5 frames here.
TEST(FrameRates, ExtremePartsGiveExactFrameTimes) {
    Profile profile;
    ProfileError error;
    // The parts are close to the 32-bit limit but their quotient is just above 1 frame per second,
    // so the rate is allowed. The limits apply to the quotient: 4294967295/1 is refused among the
    // bad profiles.
    ASSERT_EQ(hvx::sim::ParseProfile(
                  R"({"camera": {"streams": [{"types": [{"subtype": "NV12", "width": 640,
                      "height": 480, "fps": [4294967295, 4294967294]}]}]}})",
                  "rate.json", "/tmp", &profile, &error),
              S_OK)
        << error.Message();
    struct Case {
        uint64_t index;
        uint32_t numerator;
        uint32_t denominator;
        uint64_t nanoseconds;
    };
    // A frame is due at index * 10^9 * denominator / numerator, rounded down. Frame 1 at
    // 30000/1001 is 33366666.67 and gives 33366666. Frame 5 at the extreme rate lies about 1.16 ns
    // before 5 seconds and gives 4999999998. The row with 1/60 is the slowest rate allowed and the
    // one with 1000 the fastest.
    const Case cases[] = {
        {30, 30, 1, 1000000000},
        {30000, 30000, 1001, 1001000000000},
        {1, 30000, 1001, 33366666},
        {5, 4294967295, 4294967294, 4999999998},
        {1000000, 4294967295, 4294967294, 999999999767169},
        {1000000, 1, 60, 60000000000000000},
        {7, 1000, 1, 7000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        EXPECT_EQ(hvx::sim::FrameDueNanoseconds(c.index, c.numerator, c.denominator),
                  c.nanoseconds);
    }
}

// Neither a custom stream nor one without types becomes an output stream: eight others
// beside them are a valid camera.
TEST(ProfileErrors, EightOutputStreamsAndOthersAreAccepted) {
    // Each of the eight ordinary streams is followed by a comma, because the empty and the custom
    // stream come after them in the list.
    std::string text = R"({"camera": {"streams": [)";
    for (int i = 0; i < 8; ++i) {
        text += std::string(kOneType) + ", ";
    }
    text += R"({"types": []}, {"category": "custom", "types": [{"subtype": "NV12", "width": 64,
        "height": 48}]}]}})";
    Profile profile;
    ProfileError error;
    EXPECT_EQ(hvx::sim::ParseProfile(text, "streams.json", "/tmp", &profile, &error), S_OK)
        << error.Message();
    // All ten streams stay in the profile. The limit of 8 applies to those that become output
    // streams and not to the length of the list.
    EXPECT_EQ(profile.camera.streams.size(), 10u);
}

TEST(ProfileErrors, MissingFileIsNamed) {
    Profile profile;
    ProfileError error;
    // A file that cannot be found keeps its own error code, so a caller can tell it from a file
    // with bad content, which gives kInvalidData. The error names the path as it was passed in.
    EXPECT_EQ(hvx::sim::LoadProfile("/nonexistent/camera.json", &profile, &error),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(error.file, "/nonexistent/camera.json");
    EXPECT_FALSE(error.reason.empty());
}

TEST(ProfileErrors, CameraRefusesAnInvalidProfileBuiltInCode) {
    hvx::sim::CameraProfile camera = hvx::sim::DefaultCameraProfile();
    camera.streams[0].types[0].height = 721;  // NV12 needs an even height
    ProfileError error;
    // A profile built in code goes through the same kind of checks and gets the same field paths
    // as one read from JSON.
    EXPECT_EQ(hvx::sim::ValidateCameraProfile(camera, &error), kInvalidData);
    EXPECT_EQ(error.field, "camera.streams[0].types[0].height");
    std::unique_ptr<Camera> built;
    // Create runs the validation itself, so a caller who skips ValidateCameraProfile is refused as
    // well, and the output pointer stays null.
    EXPECT_EQ(Camera::Create(camera, &built), kInvalidData);
    EXPECT_EQ(built, nullptr);
}

// The corpus of the profile fuzz target: every input is either a profile or refused.
TEST(ProfileErrors, CorpusInputsAreReadOrRefused) {
    // The files are counted because an empty corpus folder would let the loop pass without testing
    // anything.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HVX_SIM_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Profile profile;
        ProfileError error;
        const HRESULT hr = hvx::sim::ParseProfile(text.str(), "corpus", "/tmp", &profile, &error);
        // Two results are allowed: the profile is read, or it is refused as invalid data. A reason
        // must be present exactly when the input was refused.
        EXPECT_TRUE(hr == S_OK || hr == kInvalidData) << std::hex << hr;
        EXPECT_EQ(hr == S_OK, error.reason.empty()) << error.Message();
        ++files;
    }
    EXPECT_GE(files, 8u);
}

TEST_F(ProfileTest, ShippedProfilesLoad) {
    // The check gets the parsed profile and no camera, since it looks at the fields that make each
    // example what it is.
    struct Row {
        const char* file;
        std::function<void(const Profile&)> check;
    };
    const Row rows[] = {
        {"two-streams-custom.json",
         [](const Profile& p) {
             ASSERT_EQ(p.camera.streams.size(), 2u);
             EXPECT_EQ(p.camera.streams[1].category, CUSTOM_STREAM_CATEGORY);
         }},
        {"privacy-camera.json",
         [](const Profile& p) {
             EXPECT_EQ(p.camera.vid, 0x04F2);
             EXPECT_EQ(p.camera.pid, 0xB8A1);
             EXPECT_EQ(p.machine.display_privacy_shutter, 2u);
         }},
        {"no-vendor-unit.json",
         [](const Profile& p) {
             ASSERT_EQ(p.camera.units.size(), 1u);
             EXPECT_EQ(p.camera.units[0].guid, kExtendedUnit);
         }},
        {"failing-units.json", [](const Profile& p) { EXPECT_EQ(p.camera.faults.size(), 3u); }},
        {"lenovo-machine.json",
         [](const Profile& p) {
             EXPECT_TRUE(*p.machine.bios_vendor == L"LENOVO");
             EXPECT_EQ(p.machine.oem_privacy_mode, 3u);
             EXPECT_EQ(p.camera.device_mft_clsid, hvx::sim::kTransformClass);  // by default
         }},
        {"no-device-transform.json",
         [](const Profile& p) { EXPECT_FALSE(p.camera.device_mft_clsid.has_value()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Profile profile;
        ProfileError error;
        // The folder of the examples comes from the build, so the test does not depend on the
        // directory it is started in.
        ASSERT_EQ(hvx::sim::LoadProfile(std::string(HVX_SIM_PROFILE_DIR) + "/" + row.file, &profile,
                                        &error),
                  S_OK)
            << error.Message();
        row.check(profile);
        // Building a camera from each example also shows that the device accepts it, which parsing
        // alone would not.
        Build(profile.camera);
    }
    Build(hvx::sim::DefaultCameraProfile());
}

TEST_F(ProfileTest, FailingUnitsProfileFailsItsUnits) {
    Profile profile;
    ProfileError error;
    ASSERT_EQ(hvx::sim::LoadProfile(std::string(HVX_SIM_PROFILE_DIR) + "/failing-units.json",
                                    &profile, &error),
              S_OK);
    Build(profile.camera);
    const HRESULT stall = static_cast<HRESULT>(0x8007001F);
    // The unit information is read twice because the fault must persist: a rule that fails one
    // request would let the second read through.
    EXPECT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 64).hr, stall);
    EXPECT_EQ(NodeGet(filter_.Get(), kVendorCommandUnit, 0, 3, 64).hr, stall);
    // The write to control 25 fails, while the read of the same control at the end succeeds. The
    // fault therefore depends on the kind of request and does not disable the control.
    EXPECT_EQ(NodeSet(filter_.Get(), kExtendedUnit, 25, 4, Hex({3, 0, 0, 0})).hr, stall);
    EXPECT_EQ(
        Send(filter_.Get(), NodeRequest(kExtendedUnit, 26, KSPROPERTY_TYPE_BASICSUPPORT, 4), 4).hr,
        kNotFound);
    EXPECT_EQ(NodeGet(filter_.Get(), kExtendedUnit, 25, 4, 4).hr, S_OK);
}

// The machine part, written into a registry folder of the test's own.
class MachineTest : public ::testing::Test {
  protected:
    // The folder holds this test's registry and also stands in for the directory of DMI strings,
    // so the values of the machine that runs the test cannot leak into the results.
    void SetUp() override {
        folder_ = TempFolder();
        ASSERT_FALSE(folder_.empty());
        // No DMI strings show through where the machine leaves the BIOS unset.
        setenv("HVX_DMI_DIR", folder_.c_str(), 1);
    }
    // The read-only mark and the registry directory are shared by the whole process, so they are
    // put back for the next test. This happens before the folder is deleted, so that the registry
    // no longer points into it.
    void TearDown() override {
        hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, false);
        hvx::SetRegistryDirectory("");
        std::filesystem::remove_all(folder_);
    }

    // The value's type and data as bytes; type 0 and no data when absent.
    static std::pair<DWORD, Bytes> Value(const wchar_t* key, const wchar_t* name) {
        HKEY handle = nullptr;
        // A missing key and a missing value give the same result. A test that needs to know
        // whether the key itself exists has to open it separately.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) {
            return {0, {}};
        }
        DWORD type = 0;
        // The buffer limits what can be read: data of more than 512 bytes makes the query fail and
        // would look like an absent value.
        Bytes data(512);
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS status = RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
        // The key is closed before the status is examined, so both ways out of the function
        // release it.
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) {
            return {0, {}};
        }
        data.resize(size);
        return {type, data};
    }
    // Gives the four bytes as the registry stores a DWORD, lowest first: 16299 is 0x3FAB and
    // becomes AB 3F 00 00.
    static Bytes Dword(uint32_t value) {
        return Hex({static_cast<int>(value & 0xFF), static_cast<int>(value >> 8 & 0xFF),
                    static_cast<int>(value >> 16 & 0xFF), static_cast<int>(value >> 24)});
    }
    // The range runs one character past size(), because a REG_SZ value is stored with its
    // terminating null and the comparison covers the full data.
    static Bytes Text(const std::wstring& text) {
        Bytes bytes(reinterpret_cast<const uint8_t*>(text.c_str()),
                    reinterpret_cast<const uint8_t*>(text.c_str() + text.size() + 1));
        return bytes;
    }

    std::string folder_;
};

TEST_F(MachineTest, MachineFieldsBecomeRegistryValues) {
    Profile profile;
    ProfileError error;
    ASSERT_EQ(hvx::sim::ParseProfile(R"({"machine": {
        "bios": {"vendor": "LENOVO", "version": "N2CET50W"},
        "os": {"major": 10, "minor": 0, "build": 16299},
        "oem_privacy_mode": {"value": 4, "type": "REG_BINARY"},
        "privacy_shutter": {"display": 2, "camera": {"value": 0, "type": "REG_DWORD"}}}})",
                                     "machine.json", "", &profile, &error),
              S_OK)
        << error.Message();
    // ApplyMachine also takes the folder that the registry is to live in. The later WriteMachine
    // calls have no folder argument and write into the registry chosen here.
    ASSERT_EQ(hvx::sim::ApplyMachine(profile.machine, folder_), ERROR_SUCCESS);

    using hvx::sim::kBiosKey;
    struct Row {
        const wchar_t* key;
        const wchar_t* name;
        DWORD type;
        Bytes data;
    };
    // The types are part of the contract. The major and minor versions are DWORDs, but the build
    // number is text. The PrivacyMode value is stored as binary on request and still has the four
    // bytes of a DWORD. The order of the rows matters, since the check after this one picks rows
    // by index.
    const Row rows[] = {
        {kBiosKey, L"BIOSVendor", REG_SZ, Text(L"LENOVO")},
        {kBiosKey, L"BIOSVersion", REG_SZ, Text(L"N2CET50W")},
        {hvx::sim::kCurrentVersionKey, L"CurrentMajorVersionNumber", REG_DWORD, Dword(10)},
        {hvx::sim::kCurrentVersionKey, L"CurrentMinorVersionNumber", REG_DWORD, Dword(0)},
        {hvx::sim::kCurrentVersionKey, L"CurrentBuildNumber", REG_SZ, Text(L"16299")},
        {hvx::sim::kOemCameraKey, L"PrivacyMode", REG_BINARY, Dword(4)},
        {hvx::sim::kDisplayEnumKey, L"PrivacyShutter", REG_DWORD, Dword(2)},
        {hvx::sim::kCameraEnumKey, L"PrivacyShutter", REG_DWORD, Dword(0)},
    };
    for (const Row& row : rows) {
        // The wide name is narrowed one character at a time for the trace, which works because the
        // names are plain ASCII.
        SCOPED_TRACE(std::string(row.name, row.name + wcslen(row.name)));
        const auto [type, data] = Value(row.key, row.name);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(data, row.data);
    }
    // The structure's size has to be set before the call. The reported build shows that the
    // version query reads the same registry values that the profile wrote.
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_TRUE(GetVersionExW(&version));
    EXPECT_EQ(version.dwBuildNumber, 16299u);

    // The default machine leaves the OEM and shutter values out: they go.
    ASSERT_EQ(hvx::sim::WriteMachine(hvx::sim::DefaultMachineProfile()), ERROR_SUCCESS);
    // Rows 5 to 7 are PrivacyMode and the two PrivacyShutter values. A type of 0 means that the
    // value was deleted and not just set to zero.
    for (const Row& row : {rows[5], rows[6], rows[7]}) {
        EXPECT_EQ(Value(row.key, row.name).first, 0u);
    }
    EXPECT_EQ(Value(kBiosKey, L"BIOSVendor").second, Text(L"Halvex Computers"));

    // A machine profile with nothing set removes even the BIOS and version values, so writing
    // brings the registry to the profile's state and does not merge with what was there.
    hvx::sim::MachineProfile bare;
    ASSERT_EQ(hvx::sim::WriteMachine(bare), ERROR_SUCCESS);
    EXPECT_EQ(Value(kBiosKey, L"BIOSVendor").first, 0u);
    EXPECT_EQ(Value(hvx::sim::kCurrentVersionKey, L"CurrentBuildNumber").first, 0u);
}

TEST_F(MachineTest, ReadOnlyMachineHiveIsLeftAlone) {
    // The default machine is written while the hive still accepts writes, so that there are values
    // to compare with afterwards.
    ASSERT_EQ(hvx::sim::ApplyMachine(hvx::sim::DefaultMachineProfile(), folder_), ERROR_SUCCESS);
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    hvx::sim::MachineProfile other = hvx::sim::DefaultMachineProfile();
    // One change would overwrite an existing value and the other would create a new one. Both have
    // to be absent after the refused write.
    other.bios_vendor = L"Other";
    other.oem_privacy_mode = 3;
    EXPECT_EQ(hvx::sim::WriteMachine(other), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Value(hvx::sim::kBiosKey, L"BIOSVendor").second, Text(L"Halvex Computers"));
    EXPECT_EQ(Value(hvx::sim::kOemCameraKey, L"PrivacyMode").first, 0u);
}

TEST(DeviceInterfaceKey, FollowsTheSymbolicLink) {
    // The expected keys share this prefix. Below it come the class GUID, the link with its
    // backslashes replaced, and a subkey for the reference string.
    const std::wstring classes = L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
    struct Row {
        const wchar_t* link;
        std::optional<std::wstring> key;
    };
    const Row rows[] = {
        {L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#"
         L"{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL",
         classes + L"{e5323777-f976-4f5b-9b55-b94699c46e44}\\##?#USB#VID_1F3C&PID_7A31&MI_00#"
                   L"6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\#GLOBAL\\Device "
                   L"Parameters"},
        // No reference string: "#" alone; the class's case as the link writes it.
        {L"\\\\?\\USB#VID_046D&PID_0825&MI_00#7&1a2b3c4d&0&0000#"
         L"{65E8773D-8F56-11D0-A3B9-00A0C9223196}",
         classes +
             L"{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\##?#USB#VID_046D&PID_0825&MI_00#"
             L"7&1a2b3c4d&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\#\\Device Parameters"},
        {L"\\\\?\\usb#vid_1f3c&pid_7a31&mi_00#x#{E5323777-F976-4F5B-9B55-B94699C46E44}\\global",
         classes + L"{E5323777-F976-4F5B-9B55-B94699C46E44}\\##?#usb#vid_1f3c&pid_7a31&mi_00#x#"
                   L"{E5323777-F976-4F5B-9B55-B94699C46E44}\\#global\\Device Parameters"},
        // Not a device interface's symbolic link.
        {L"", std::nullopt},
        {L"USB#VID_1F3C&PID_7A31#x#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL", std::nullopt},
        {L"\\\\?\\USB#vid_12g4&PID_0001#x#y", std::nullopt},
        {L"\\\\?\\USB#VID_1F3C#x#e5323777-f976-4f5b-9b55-b94699c46e44\\GLOBAL", std::nullopt},
        {L"\\\\?\\USB#VID_1F3C#x#{e5323777-f976-4f5b-9b55-b94699c46e4g}\\GLOBAL", std::nullopt},
        {L"\\\\?\\USB#VID_1F3C#x#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL\\MORE",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(hvx::WideToUtf8(row.link));
        const std::optional<std::wstring> key = hvx::sim::DeviceInterfaceKey(row.link);
        EXPECT_EQ(key.has_value(), row.key.has_value());
        // Both sides are tested before they are dereferenced. A mismatch has already been reported
        // by the line above, and reading an empty optional would be undefined.
        if (key && row.key) {
            EXPECT_EQ(hvx::WideToUtf8(*key), hvx::WideToUtf8(*row.key));
        }
    }
}

TEST_F(MachineTest, DeviceInterfaceNamesTheCameraDeviceTransform) {
    ASSERT_EQ(hvx::sim::ApplyMachine(hvx::sim::DefaultMachineProfile(), folder_), ERROR_SUCCESS);
    hvx::sim::CameraProfile camera = hvx::sim::DefaultCameraProfile();
    // The optional is dereferenced without a check, which relies on the default device path being
    // a valid interface link.
    const std::wstring key = *hvx::sim::DeviceInterfaceKey(camera.device_path);
    ASSERT_EQ(hvx::sim::WriteDeviceInterface(camera), ERROR_SUCCESS);
    // The pair compares the type and the data together: the CLSID is a REG_SZ in braces and upper
    // case.
    EXPECT_EQ(Value(key.c_str(), L"CameraDeviceMftClsid"),
              std::make_pair(DWORD{REG_SZ}, Text(L"{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}")));

    // The second write replaces the value of the first. The lower-case input comes out in upper
    // case, because the text is made from the GUID and not copied.
    camera.device_mft_clsid = hvx::MakeGuid("0b6e0c5d-2f41-4a7c-9e38-d15a62f7c804");
    ASSERT_EQ(hvx::sim::WriteDeviceInterface(camera), ERROR_SUCCESS);
    EXPECT_EQ(Value(key.c_str(), L"CameraDeviceMftClsid").second,
              Text(L"{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}"));

    // None: the value goes, the key stays.
    camera.device_mft_clsid.reset();
    ASSERT_EQ(hvx::sim::WriteDeviceInterface(camera), ERROR_SUCCESS);
    EXPECT_EQ(Value(key.c_str(), L"CameraDeviceMftClsid").first, 0u);
    HKEY handle = nullptr;
    // An absent value looks the same whether or not its key exists, so the key is opened to show
    // that removing the value left it in place.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);
    RegCloseKey(handle);

    // What the camera's installation wrote stays, whatever the profile's CLSID.
    const wchar_t installed[] = L"{0B6E0C5D-2F41-4A7C-9E38-D15A62F7C804}";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null, which holds because installed is an
    // array and not a pointer.
    ASSERT_EQ(RegSetValueExW(handle, L"CameraDeviceMftClsid", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(installed), sizeof(installed)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
    camera.device_mft_installed = true;
    // The CLSID differs from the installed one on purpose. If the write ignored the installed
    // flag, the value would change and the comparison would show it.
    camera.device_mft_clsid = hvx::sim::kTransformClass;
    ASSERT_EQ(hvx::sim::WriteDeviceInterface(camera), ERROR_SUCCESS);
    EXPECT_EQ(Value(key.c_str(), L"CameraDeviceMftClsid").second, Text(installed));
    // The flag is cleared again, so that the next case depends on the device path alone.
    camera.device_mft_installed = false;

    // A device path without a device interface has no key to write.
    camera.device_path = L"\\\\?\\USB#vid_12g4&PID_0001#x#y";
    camera.device_mft_clsid = hvx::sim::kTransformClass;
    // Having no key to write counts as success, not as an error, so a camera with an unusual path
    // can still be set up.
    EXPECT_EQ(hvx::sim::WriteDeviceInterface(camera), ERROR_SUCCESS);

    // The default camera does have a key, so the write is really attempted here and the read-only
    // hive is reported. TearDown makes the hive writable again.
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    EXPECT_EQ(hvx::sim::WriteDeviceInterface(hvx::sim::DefaultCameraProfile()),
              ERROR_ACCESS_DENIED);
}

}  // namespace
