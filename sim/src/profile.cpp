// The built-in profiles and the checks every camera profile passes.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "hvx/guids.h"
#include "hvxsim/pattern.h"
#include "hvxsim/profile.h"
#include "profile_check.h"

namespace hvx::sim {
namespace {

// Builds a control whose value is exactly length bytes long. Callers give just the leading bytes
// and the rest become zero: control 20 of the extended unit passes none and gets 16 zero bytes.
UnitControl Control(uint32_t id, uint32_t length, uint32_t access,
                    std::vector<uint8_t> value = {}) {
    // resize also cuts a value longer than length without any refusal, so the initial bytes passed
    // in the tables below must fit their control.
    value.resize(length, 0);
    return UnitControl{id, length, access, std::move(value)};
}

// Node 3 fed by source 2, with ExtendedUnit behind it at node 4 and source 3. The two nodes must
// differ and stay below the default node_count of 7, or CheckUnits refuses the built-in camera.
ExtensionUnit VendorCommandUnit() {
    ExtensionUnit unit;
    unit.name = "vendor_command";
    unit.guid = kVendorCommandUnit;
    unit.node = 3;
    unit.source_ids = {2};
    // Ids must be unique within a unit, so kCommandControl and kDataControl may not be 1 or 2. The
    // command control can be read and written, the data control only read.
    unit.controls = {
        Control(1, 2, kAccessGet | kAccessSet),
        Control(2, 4, kAccessGet, {0x01, 0x00, 0x00, 0x00}),
        Control(kCommandControl, 8, kAccessGet | kAccessSet),
        Control(kDataControl, 8, kAccessGet),
    };
    return unit;
}

// The name "extended" is part of the profile format: a JSON profile can write it in missing_units
// or as the set of a method or fault, so renaming the unit breaks such profiles.
ExtensionUnit ExtendedUnit() {
    ExtensionUnit unit;
    unit.name = "extended";
    unit.guid = kExtendedUnit;
    unit.node = 4;
    unit.source_ids = {3};
    constexpr uint32_t kGetSet = kAccessGet | kAccessSet;
    // Gaps between ids are fine, since CheckUnits asks only for unique ids from 1 to 255. Control
    // 26 is the one entry that cannot be set.
    unit.controls = {
        Control(1, 1, kGetSet),                 // special effect
        Control(4, 1, kGetSet),                 // AE lock
        Control(5, 1, kGetSet),                 // AWB lock
        Control(6, 1, kGetSet),                 // AF lock
        Control(13, 1, kGetSet),                // cover mode
        Control(19, 1, kGetSet),                // ROI mode
        Control(20, 16, kGetSet),               // ROI
        Control(25, 4, kGetSet, {1, 0, 0, 0}),  // TSP mode (sensitivity)
        Control(26, 4, kAccessGet),             // status
        Control(27, 1, kGetSet),                // mode
        Control(29, 1, kGetSet),                // IQ mode
        Control(30, 32, kGetSet),               // IQ parameters
    };
    return unit;
}

// The current value starts at the default. Nothing is checked here: CheckRanged later requires min
// <= max, a step of at least 1, and both the default and the value within the range.
RangedControl Ranged(uint32_t id, int32_t min, int32_t max, int32_t step, int32_t def,
                     bool events = false) {
    RangedControl control;
    control.id = id;
    control.min = min;
    control.max = max;
    control.step = step;
    control.default_value = def;
    control.value = def;
    control.events = events;
    return control;
}

// Takes whole frame rates only, since the denominator is fixed at 1: 30 becomes 30/1.
MediaFormat Format(const GUID& subtype, uint32_t width, uint32_t height, uint32_t fps) {
    return MediaFormat{subtype, width, height, fps, 1};
}

}  // namespace

// Joins file, field and reason, as in "cam.json: camera.units[0].node: ...". The field is left out
// when it is empty, as for a file that cannot be read.
std::string ProfileError::Message() const {
    std::string text = file.empty() ? "(profile)" : file;
    if (!field.empty()) {
        text += ": " + field;
    }
    return text + ": " + reason;
}

// Two cameras with the same ids get the same path, because all the rest of it is fixed text. Ids
// are padded to four hex digits: 0x1F3C and 0x7A31 give "VID_1F3C&PID_7A31", 17 characters, well
// inside the 32-byte buffer.
std::wstring UsbDevicePath(uint16_t vid, uint16_t pid) {
    char ids[32];
    std::snprintf(ids, sizeof(ids), "VID_%04X&PID_%04X", vid, pid);
    // Widening char by char is enough here because the formatted ids are plain ASCII.
    return std::wstring(L"\\\\?\\USB#") + std::wstring(ids, ids + std::strlen(ids)) +
           L"&MI_00#6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";
}

// A JSON profile is laid over this camera, so a change here also changes each profile that leaves
// the field out.
CameraProfile DefaultCameraProfile() {
    CameraProfile camera;
    camera.name = "Halvex HD camera";
    camera.vid = 0x1F3C;
    camera.pid = 0x7A31;
    camera.device_path = UsbDevicePath(camera.vid, camera.pid);
    // The reader's Identity relies on this equality: a hardware URL equal to the old device path
    // is moved along when a profile changes the USB ids.
    camera.hardware_url = camera.device_path;
    // Valid unit nodes are therefore 0 to 6.
    camera.node_count = 7;
    camera.units = {VendorCommandUnit(), ExtendedUnit()};
    // These ids are stored apart from camera.vid and camera.pid. A profile that changes only "usb"
    // leaves them as they are.
    camera.firmware.chip_vid = 0x1F3C;
    camera.firmware.chip_pid = 0x7A31;
    camera.firmware.revision = 0x0215;
    camera.firmware.revision2 = 0x0001;

    // Built separately because Ranged has no parameters for flags and capabilities.
    RangedControl exposure = Ranged(4, -13, -1, 1, -6);
    exposure.flags = 0x1;         // auto
    exposure.capabilities = 0x3;  // auto and manual
    // Ids must be unique within this list but may recur in video_procamp, as 0 and 1 do, because
    // CheckRanged looks at one list at a time. Control 8 is the one with events switched on.
    camera.camera_controls = {
        Ranged(0, -180, 180, 1, 0),   Ranged(1, -180, 180, 1, 0),
        Ranged(3, 100, 400, 10, 100), exposure,
        Ranged(6, 0, 255, 5, 0),      Ranged(8, 0, 1, 1, 0, true),
    };
    camera.video_procamp = {Ranged(0, -64, 64, 1, 0), Ranged(1, 0, 100, 1, 50),
                            Ranged(13, 0, 2, 1, 1)};

    StreamProfile colour;
    colour.id = 0;
    colour.category = PINNAME_VIDEO_CAPTURE;
    colour.frame_source_types = kFrameSourceColor;
    // CheckFormat needs even sides for NV12 and an even width for YUY2, which these sizes all
    // meet.
    colour.types = {
        Format(MFVideoFormat_NV12, 1280, 720, 30),  Format(MFVideoFormat_NV12, 640, 480, 30),
        Format(MFVideoFormat_NV12, 1920, 1080, 30), Format(MFVideoFormat_NV12, 640, 360, 15),
        Format(MFVideoFormat_YUY2, 640, 480, 30),   Format(MFVideoFormat_YUY2, 1280, 720, 10),
    };
    camera.streams = {colour};
    return camera;
}

MachineProfile DefaultMachineProfile() {
    MachineProfile machine;
    machine.bios_vendor = L"Halvex Computers";
    machine.bios_version = L"HX1.00.0001";
    machine.os = OsVersion{10, 0, 22631};
    return machine;
}

// ParseProfile starts from this value and overwrites what the JSON names.
Profile DefaultProfile() {
    Profile profile;
    profile.name = "default";
    profile.camera = DefaultCameraProfile();
    profile.machine = DefaultMachineProfile();
    return profile;
}

namespace {

// Gives the array part of a field path: "camera.units" and 2 make "camera.units[2]". Nested calls
// build longer paths such as "camera.units[2].controls[0]".
std::string Indexed(const std::string& base, size_t index) {
    return base + "[" + std::to_string(index) + "]";
}

// Stops at the first refusal. Field names follow the JSON layout, so the path in the error can be
// looked up in the profile.
HRESULT CheckUnits(const CameraProfile& camera, ProfileError* error) {
    std::set<uint32_t> nodes;
    for (size_t u = 0; u < camera.units.size(); ++u) {
        const ExtensionUnit& unit = camera.units[u];
        const std::string field = Indexed("camera.units", u);
        // Nodes count from 0: with 7 nodes, node 6 passes and node 7 is refused. A profile that
        // adds units at higher nodes must raise topology.nodes too.
        if (unit.node >= camera.node_count) {
            return ProfileFail(error, field + ".node",
                               "node " + std::to_string(unit.node) +
                                   " is outside the topology of " +
                                   std::to_string(camera.node_count) + " nodes");
        }
        // insert reports false when the node was already in the set, so the second unit at a node
        // is the one named.
        if (!nodes.insert(unit.node).second) {
            return ProfileFail(error, field + ".node",
                               "another unit is at node " + std::to_string(unit.node));
        }
        if (unit.source_ids.size() > 255) {
            return ProfileFail(error, field + ".source_ids", "more than 255 source ids");
        }
        // An unset count is skipped. A set one is not compared with the number of controls listed.
        if (unit.num_controls && *unit.num_controls > 255) {
            return ProfileFail(error, field + ".num_controls", "more than 255");
        }
        if (unit.controls_bitmap && unit.controls_bitmap->size() > 255) {
            return ProfileFail(error, field + ".controls_bitmap", "longer than 255 bytes");
        }
        // Declared inside the loop, so two units may use the same control id.
        std::set<uint32_t> ids;
        for (size_t c = 0; c < unit.controls.size(); ++c) {
            const UnitControl& control = unit.controls[c];
            const std::string cfield = Indexed(field + ".controls", c);
            if (control.id < 1 || control.id > 255) {
                return ProfileFail(error, cfield + ".id", "a control id is 1 to 255");
            }
            if (!ids.insert(control.id).second) {
                return ProfileFail(error, cfield + ".id",
                                   "control " + std::to_string(control.id) + " is listed twice");
            }
            if (control.length < 1 || control.length > 4096) {
                return ProfileFail(error, cfield + ".length", "a length is 1 to 4096 bytes");
            }
            // A shorter value is accepted here; Control and the JSON reader pad theirs to the full
            // length.
            if (control.value.size() > control.length) {
                return ProfileFail(error, cfield + ".value", "longer than the control");
            }
            if ((control.access & ~(kAccessGet | kAccessSet)) != 0) {
                return ProfileFail(error, cfield + ".access", "unknown access bits");
            }
        }
    }
    return S_OK;
}

// Serves both control lists; name is the JSON path of the list and starts each field in a refusal.
HRESULT CheckRanged(const std::vector<RangedControl>& controls, const std::string& name,
                    ProfileError* error) {
    std::set<uint32_t> ids;
    for (size_t i = 0; i < controls.size(); ++i) {
        const RangedControl& control = controls[i];
        const std::string field = Indexed(name, i);
        if (!ids.insert(control.id).second) {
            return ProfileFail(error, field + ".id",
                               "control " + std::to_string(control.id) + " is listed twice");
        }
        if (control.min > control.max) {
            return ProfileFail(error, field + ".min", "min is above max");
        }
        if (control.step < 1) {
            return ProfileFail(error, field + ".step", "a step is at least 1");
        }
        if (control.default_value < control.min || control.default_value > control.max) {
            return ProfileFail(error, field + ".default", "outside min..max");
        }
        // Checked separately from the default, since a profile can set the two independently.
        if (control.value < control.min || control.value > control.max) {
            return ProfileFail(error, field + ".value", "outside min..max");
        }
    }
    return S_OK;
}

// Refuses formats that the frame code has no stride for, then sizes the subtype cannot hold, then
// unusable frame rates.
HRESULT CheckFormat(const MediaFormat& format, const std::string& field, ProfileError* error) {
    // A stride of 0 for a one-pixel width marks a subtype that is not simulated.
    if (FrameStride(format.subtype, 1) == 0) {
        return ProfileFail(error, field + ".subtype", "only NV12, YUY2 and RGB32 are simulated");
    }
    if (format.width < 1 || format.width > 16384 || format.height < 1 || format.height > 16384) {
        return ProfileFail(error, field + ".width", "width and height are 1 to 16384");
    }
    const bool nv12 = format.subtype == MFVideoFormat_NV12;
    const bool yuy2 = format.subtype == MFVideoFormat_YUY2;
    // At an odd width such as 641, NV12 and YUY2 are refused while RGB32 passes.
    if ((nv12 || yuy2) && format.width % 2 != 0) {
        return ProfileFail(error, field + ".width", "this subtype needs an even width");
    }
    if (nv12 && format.height % 2 != 0) {
        return ProfileFail(error, field + ".height", "NV12 needs an even height");
    }
    if (format.fps_numerator == 0 || format.fps_denominator == 0) {
        return ProfileFail(error, field + ".fps", "a frame rate is above 0");
    }
    // Slower, a session would wait minutes for a frame; faster, no camera delivers.
    const uint64_t numerator = format.fps_numerator;
    // Both parts are widened to 64 bits so the products below cannot overflow. Cross-multiplying
    // avoids rounding: 1/60 gives 60 < 60, which is false and passes, while 1/61 gives 60 < 61 and
    // is refused.
    const uint64_t denominator = format.fps_denominator;
    if (numerator * 60 < denominator || numerator > denominator * 1000) {
        return ProfileFail(error, field + ".fps",
                           std::to_string(numerator) + "/" + std::to_string(denominator) +
                               " is outside 1/60 to 1000 frames per second");
    }
    return S_OK;
}

HRESULT CheckStreams(const CameraProfile& camera, ProfileError* error) {
    size_t outputs = 0;
    for (const StreamProfile& stream : camera.streams) {
        // Custom streams and streams without types do not count toward the limit.
        outputs += stream.category != CUSTOM_STREAM_CATEGORY && !stream.types.empty() ? 1 : 0;
    }
    if (outputs > kMaxOutputStreams) {
        return ProfileFail(error, "camera.streams",
                           std::to_string(outputs) +
                               " streams with types that are not custom would become output "
                               "streams; the pipeline runs at most " +
                               std::to_string(kMaxOutputStreams));
    }
    std::set<uint32_t> ids;
    for (size_t s = 0; s < camera.streams.size(); ++s) {
        const StreamProfile& stream = camera.streams[s];
        const std::string field = Indexed("camera.streams", s);
        // The JSON reader gives a stream without an id its array index, so an explicit id can
        // collide with it: a first stream with id 1 and a second without an id are both 1.
        if (!ids.insert(stream.id).second) {
            return ProfileFail(error, field + ".id",
                               "stream " + std::to_string(stream.id) + " is listed twice");
        }
        if (stream.buffers < 1 || stream.buffers > 256) {
            return ProfileFail(error, field + ".buffers", "1 to 256 buffers");
        }
        for (size_t t = 0; t < stream.types.size(); ++t) {
            HRESULT hr = CheckFormat(stream.types[t], Indexed(field + ".types", t), error);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

// Catches rules built in code as well as those read from JSON, including an empty list of request
// names, which leaves kinds at 0.
HRESULT CheckFaults(const CameraProfile& camera, ProfileError* error) {
    for (size_t i = 0; i < camera.faults.size(); ++i) {
        const FaultRule& rule = camera.faults[i];
        const std::string field = Indexed("camera.faults", i);
        if (rule.kinds == 0) {
            return ProfileFail(error, field + ".request", "no request kind");
        }
        if (rule.nth < 1) {
            return ProfileFail(error, field + ".nth", "requests are counted from 1");
        }
        if (SUCCEEDED(rule.status)) {
            return ProfileFail(error, field + ".status", "a fault status is a failure code");
        }
    }
    return S_OK;
}

}  // namespace

// Leaves error->file alone, so the caller that knows the file sets it beforehand. A null error is
// allowed and drops the details.
HRESULT ProfileFail(ProfileError* error, std::string field, std::string reason) {
    if (error != nullptr) {
        error->field = std::move(field);
        error->reason = std::move(reason);
    }
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}

// Checks the camera only, not the machine, and reports the first refusal. It does not fill
// error->file.
HRESULT ValidateCameraProfile(const CameraProfile& camera, ProfileError* error) noexcept {
    try {
        if (camera.node_count > 256) {
            return ProfileFail(error, "camera.topology.nodes", "at most 256 nodes");
        }
        if (camera.firmware.status_block_size < 14 || camera.firmware.status_block_size > 65536) {
            return ProfileFail(error, "camera.firmware.status_block_size",
                               "the status block holds 14 to 65536 bytes");
        }
        HRESULT hr = CheckUnits(camera, error);
        if (SUCCEEDED(hr)) {
            hr = CheckRanged(camera.camera_controls, "camera.camera_controls", error);
        }
        if (SUCCEEDED(hr)) {
            hr = CheckRanged(camera.video_procamp, "camera.video_procamp", error);
        }
        if (SUCCEEDED(hr)) {
            hr = CheckStreams(camera, error);
        }
        if (SUCCEEDED(hr)) {
            hr = CheckFaults(camera, error);
        }
        return hr;
    } catch (...) {
        // The function is noexcept, so an exception from building sets or strings has to end here.
        // The error may then hold no reason.
        return E_OUTOFMEMORY;
    }
}

}  // namespace hvx::sim
