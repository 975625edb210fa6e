// Profiles of the simulated world: what a simulated camera is (USB ids and device path,
// streams and media types, kernel-streaming topology with its extension units, controller
// firmware, camera controls, faults to inject) and what the machine around it is (BIOS,
// operating-system build, OEM and privacy-shutter registry values).
//
// A built-in default describes a working camera on an ordinary machine; JSON files (see
// docs/profiles.md) change any part of it. Every JSON field may be left out and then keeps
// the built-in default's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hvx/wintypes.h"
#include "mfidl.h"
#include "winerror.h"

namespace hvx::sim {

// The camera transform module's class: the device transform the built-in camera names.
inline constexpr CLSID kTransformClass = hvx::MakeGuid("5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917");

// The camera's own extension units.
inline constexpr GUID kVendorCommandUnit = hvx::MakeGuid("7C1D5E20-3A84-4F6B-B912-6E0F8A4D2C57");
inline constexpr GUID kExtendedUnit = hvx::MakeGuid("A3F09B61-58C2-4E7D-8A05-D1B47C3E9F26");
inline constexpr GUID kOemShutterUnit = hvx::MakeGuid("4D82C0E7-B6A1-4935-9F3C-27E8D05A61B4");

// Controls of the vendor command unit that the controller firmware serves.
inline constexpr uint32_t kCommandControl = 10;
inline constexpr uint32_t kDataControl = 11;

// Stream frame-source types (MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES bits).
inline constexpr uint32_t kFrameSourceColor = MFFrameSourceTypes_Color;
inline constexpr uint32_t kFrameSourceInfrared = MFFrameSourceTypes_Infrared;
inline constexpr uint32_t kFrameSourceDepth = MFFrameSourceTypes_Depth;
inline constexpr uint32_t kFrameSourceImage = MFFrameSourceTypes_Image;
inline constexpr uint32_t kFrameSourceCustom = MFFrameSourceTypes_Custom;

// Access rights of a control, as a basic-support request reports them.
inline constexpr uint32_t kAccessGet = 0x1;  // KSPROPERTY_TYPE_GET
inline constexpr uint32_t kAccessSet = 0x2;  // KSPROPERTY_TYPE_SET

// One control of an extension unit: a byte string of fixed length.
struct UnitControl {
    uint32_t id = 0;      // 1..255; bit id-1 of the unit's control bitmap
    uint32_t length = 0;  // bytes, at least 1
    uint32_t access = kAccessGet | kAccessSet;
    std::vector<uint8_t> value;  // initial value; zero-filled up to `length`
};

// An extension unit at one node of the filter's topology.
struct ExtensionUnit {
    std::string name;
    GUID guid{};
    uint32_t node = 0;
    std::vector<uint8_t> source_ids;  // baSourceID (bNrInPins is their count)
    // bNumControls; the number of controls when unset.
    std::optional<uint32_t> num_controls;
    // bmControls (bControlSize is its length); derived from the controls when unset.
    std::optional<std::vector<uint8_t>> controls_bitmap;
    std::vector<UnitControl> controls;
};

// The controller firmware behind the vendor command unit's controls 10 and 11.
struct FirmwareProfile {
    uint16_t chip_vid = 0;
    uint16_t chip_pid = 0;
    uint16_t revision = 0;
    uint16_t revision2 = 0;
    uint32_t status_block_size = 32;  // bytes of the device status block (at least 14)
    uint8_t status_fill = 0;          // every byte of the block not given above
    // File that holds the firmware's exchange state and counters, so that several processes
    // simulating one device share them; empty keeps them in the process.
    std::string shared_state;
};

// A control with a value in a range: PROPSETID_VIDCAP_CAMERACONTROL or _VIDEOPROCAMP.
struct RangedControl {
    uint32_t id = 0;
    int32_t min = 0;
    int32_t max = 0;
    int32_t step = 1;
    int32_t default_value = 0;
    int32_t value = 0;
    uint32_t flags = 0x2;         // KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL
    uint32_t capabilities = 0x2;  // manual
    uint32_t access = kAccessGet | kAccessSet;
    bool events = false;  // the control raises an event (KsEvent enable) when its value changes
};

// A method the device answers with S_OK.
struct MethodProfile {
    GUID set{};
    uint32_t id = 0;
};

// One media type a stream offers: an uncompressed video format.
struct MediaFormat {
    GUID subtype{};  // MFVideoFormat_NV12, _YUY2 or _RGB32
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps_numerator = 30;
    uint32_t fps_denominator = 1;
};

// One output stream of the source.
struct StreamProfile {
    uint32_t id = 0;
    GUID category{};  // MF_DEVICESTREAM_STREAM_CATEGORY
    std::optional<uint32_t> frame_source_types;
    std::optional<GUID> plugin_clsid;  // MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID
    std::vector<MediaFormat> types;    // in the order the source offers them
    bool sample_times = true;          // frames carry a sample time and duration
    uint32_t buffers = 8;              // frames that may be out at once
};

// What a device request is, for the log and for fault rules.
enum class RequestKind : uint32_t {
    kPropertyGet = 0,
    kPropertySet,
    kPropertySetSupport,
    kPropertyBasicSupport,
    kPropertyDefaultValues,
    kPropertyOther,  // any other flag combination
    kMethod,
    kEventEnable,
    kEventDisable,
    kEventSupport,  // KSEVENT_TYPE_SETSUPPORT / _BASICSUPPORT
    kStreamState,   // SetOutputStreamState on the source
    kFrame,         // a frame asked of a stream
    // GetOutputStreamAttributes on the source (fault rules only, not logged)
    kStreamAttributes,
};

// A bit per RequestKind, for fault rules that match several kinds.
constexpr uint32_t KindBit(RequestKind kind) {
    return 1u << static_cast<uint32_t>(kind);
}
inline constexpr uint32_t kAnyProperty =
    KindBit(RequestKind::kPropertyGet) | KindBit(RequestKind::kPropertySet) |
    KindBit(RequestKind::kPropertySetSupport) | KindBit(RequestKind::kPropertyBasicSupport) |
    KindBit(RequestKind::kPropertyDefaultValues) | KindBit(RequestKind::kPropertyOther);
inline constexpr uint32_t kAnyEvent = KindBit(RequestKind::kEventEnable) |
                                      KindBit(RequestKind::kEventDisable) |
                                      KindBit(RequestKind::kEventSupport);

// Fails requests that match: the nth matching request (counted from 1 since the rule was
// armed) and the `times - 1` after it (times 0: every one from the nth on) are answered
// with `status` instead of reaching the device.
struct FaultRule {
    uint32_t kinds = 0;  // KindBit()s
    std::optional<GUID> set;
    std::optional<uint32_t> id;
    std::optional<uint32_t> node;    // node-addressed requests of this node only
    std::optional<uint32_t> stream;  // requests through this stream only (frames, states, pins)
    uint64_t nth = 1;
    uint64_t times = 1;
    HRESULT status = E_FAIL;
};

struct CameraProfile {
    std::string name;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::wstring device_path;
    bool symbolic_link = true;  // the source's store carries the symbolic link
    std::optional<std::wstring> hardware_url;
    uint32_t node_count = 0;  // nodes of the filter topology
    std::vector<ExtensionUnit> units;
    FirmwareProfile firmware;
    std::vector<RangedControl> camera_controls;
    std::vector<RangedControl> video_procamp;
    std::vector<MethodProfile> methods;
    std::vector<StreamProfile> streams;
    std::vector<FaultRule> faults;
    // "CameraDeviceMftClsid" of the camera's device interface key: the device transform the
    // pipeline loads for it; none: the camera has no device transform.
    std::optional<CLSID> device_mft_clsid = kTransformClass;
    // The camera's installation (its INF) wrote that value: the session leaves it as it finds
    // it, and device_mft_clsid is unused.
    bool device_mft_installed = false;
};

struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// A 32-bit number of the machine registry and how it is stored: REG_DWORD, or the same
// 4 little-endian bytes as REG_BINARY, as some OEM installers write them.
struct MachineWord {
    MachineWord() = default;
    MachineWord(uint32_t number, bool asBinary = false) : value(number), binary(asBinary) {}

    uint32_t value = 0;
    bool binary = false;

    friend bool operator==(const MachineWord&, const MachineWord&) = default;
    friend bool operator==(const MachineWord& word, uint32_t number) {
        return word.value == number;
    }
};

// The machine; an unset value is absent from the registry.
struct MachineProfile {
    std::optional<std::wstring> bios_vendor;
    std::optional<std::wstring> bios_version;
    std::optional<OsVersion> os;
    std::optional<MachineWord> oem_privacy_mode;         // SOFTWARE\FCCL\CameraModuleSetting
    std::optional<MachineWord> display_privacy_shutter;  // SYSTEM\CurrentControlSet\Enum\DISPLAY
    std::optional<MachineWord> camera_privacy_shutter;   // SYSTEM\CurrentControlSet\Enum\Camera
};

struct Profile {
    std::string name;
    CameraProfile camera;
    MachineProfile machine;
};

// Why a profile was refused: the file, the field (a path such as
// "camera.streams[0].types[2].width") and the reason.
struct ProfileError {
    std::string file;
    std::string field;
    std::string reason;
    // "file: field: reason".
    std::string Message() const;
};

// The device path of a USB camera interface with these ids (interface 00, video camera
// category).
std::wstring UsbDevicePath(uint16_t vid, uint16_t pid);

// The built-in camera: VID_1F3C&PID_7A31, one colour stream with NV12 and YUY2 types, the
// vendor command unit at node 3 with its firmware, the extended unit at node 4, camera
// controls with privacy (id 8).
CameraProfile DefaultCameraProfile();
// The built-in machine: a BIOS, Windows 10.0.22631, no OEM or privacy-shutter values.
MachineProfile DefaultMachineProfile();
Profile DefaultProfile();

// Reads a profile file. Errors: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) or another
// file error when it cannot be read, HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file
// that is not a valid profile, not a regular file or larger than 16 MiB, E_OUTOFMEMORY;
// *error tells the file, field and reason.
// Relative paths in the profile (firmware.shared_state) are taken from the file's folder.
HRESULT LoadProfile(const std::string& path, Profile* out, ProfileError* error) noexcept;

// The same for profile text; `file` names it in errors, `base_folder` resolves relative paths.
HRESULT ParseProfile(std::string_view text, const std::string& file, const std::string& base_folder,
                     Profile* out, ProfileError* error) noexcept;

// Checks a camera profile built in code: unique stream ids and unit nodes, nodes inside the
// topology, formats with even sizes, control lengths. Same errors as ParseProfile.
HRESULT ValidateCameraProfile(const CameraProfile& camera, ProfileError* error) noexcept;

}  // namespace hvx::sim
