// What a camera offers an application, asked as an application asks: the media types of each
// stream (GetOutputAvailableType, in order) and the controls (IKsControl::KsProperty), either
// through the device transform the camera's pipeline loads or from the camera's source.
//
//   hvx::sim::CameraOffer offer;
//   hvx::sim::SessionOptions options;           // module_path as for a session
//   options.offer = &offer;                     // RunSession stops after initialisation
//   hvx::sim::RunSession(camera.get(), options, &report);
//   // options.offer_from_source = true: from the source itself, no module loaded
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hvxsim/profile.h"

struct IKsControl;
struct IMFDeviceTransform;

namespace hvx::sim {

// Camera-control and video-processing ids the listing asks about: 0 to 31 of each set.
inline constexpr uint32_t kProbedControlIds = 32;

struct OfferedStream {
    // The application's stream id; none for a source stream without output (a custom
    // stream behind the transform).
    std::optional<uint32_t> output_id;
    uint32_t input_id = 0;  // the source's stream id
    GUID category{};
    std::vector<MediaFormat> types;  // in the order offered
    HRESULT status = S_OK;           // a failure that ended the enumeration early
};

// A control of PROPSETID_VIDCAP_CAMERACONTROL or PROPSETID_VIDCAP_VIDEOPROCAMP that answered
// its basic-support request with anything but "not found".
struct OfferedRangedControl {
    GUID set{};
    uint32_t id = 0;
    HRESULT support_status = S_OK;  // KSPROPERTY_TYPE_BASICSUPPORT
    uint32_t access = 0;
    int32_t min = 0;
    int32_t max = 0;
    int32_t step = 0;
    HRESULT default_status = S_OK;  // KSPROPERTY_TYPE_DEFAULTVALUES
    int32_t default_value = 0;
    HRESULT value_status = S_OK;  // KSPROPERTY_TYPE_GET
    int32_t value = 0;
    uint32_t flags = 0;
};

// One control an extension unit's information names in its control bitmap.
struct OfferedUnitControl {
    uint32_t id = 0;
    HRESULT length_status = S_OK;  // the length query (GET without buffer)
    uint32_t length = 0;
    HRESULT support_status = S_OK;
    uint32_t access = 0;
    HRESULT value_status = S_OK;
    std::vector<uint8_t> value;
};

// An extension unit at a node of the camera's topology.
struct OfferedUnit {
    std::string name;
    GUID guid{};
    uint32_t node = 0;
    HRESULT info_status = S_OK;  // KSPROPERTY_EXTENSION_UNIT_INFO
    std::vector<OfferedUnitControl> controls;
};

struct CameraOffer {
    bool through_transform = false;  // the answers came through the device transform
    std::vector<OfferedStream> streams;
    std::vector<OfferedRangedControl> controls;
    std::vector<OfferedUnit> units;
};

// Reads what `device` offers, its controls through `control`. The units asked about are those
// the camera's profile places in its topology; what they answer is the device's (or the
// transform's). `device` streams are output streams: input ids come from
// IMFSampleAllocatorControl::GetAllocatorUsage where the device has it, else equal the output
// ids. Errors: E_OUTOFMEMORY; a failed stream count or id list.
HRESULT ReadOffer(IMFDeviceTransform* device, IKsControl* control, const CameraProfile& camera,
                  CameraOffer* offer) noexcept;

}  // namespace hvx::sim
