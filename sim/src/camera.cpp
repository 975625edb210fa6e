// The Camera handle: builds the device and its source objects from a profile.
#include "hvxsim/camera.h"

#include <new>

#include "hvx/guids.h"
#include "mfapi.h"
#include "source.h"

namespace hvx::sim {

// Builds a simulated camera in a fixed order, since each step feeds the next: the profile is
// checked, the device is made from it, the source object is made over the device, and the
// attribute store is pointed at that source. A failure returns its status with *out empty, and the
// half-built handle frees what it already had. The remaining methods add no state: they pass
// requests and test queries on to the device, while GetSource and GetSourceAttributes hand out COM
// references that the caller must release.
HRESULT Camera::Create(const CameraProfile& profile, std::unique_ptr<Camera>* out) noexcept {
    out->reset();
    HRESULT hr = ValidateCameraProfile(profile, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<Camera> camera(new (std::nothrow) Camera());
    if (!camera) {
        return E_OUTOFMEMORY;
    }
    hr = Device::Create(profile, &camera->device_);
    if (SUCCEEDED(hr)) {
        hr = SourceTransform::Create(camera->device_, &camera->source_);
    }
    if (SUCCEEDED(hr)) {
        hr = MFCreateAttributes(&camera->attributes_, 2);
    }
    if (SUCCEEDED(hr)) {
        // The store takes its own reference to the source, so the source lives at least as long as
        // the store does.
        hr = camera->attributes_->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                             static_cast<IMFDeviceTransform*>(camera->source_));
    }
    if (SUCCEEDED(hr) && profile.symbolic_link) {
        hr = camera->attributes_->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                            profile.device_path.c_str());
    }
    if (FAILED(hr)) {
        return hr;
    }
    *out = std::move(camera);
    return S_OK;
}

// Create can fail between two steps, so either pointer may still be null here.
Camera::~Camera() {
    if (attributes_ != nullptr) {
        attributes_->Release();
    }
    if (source_ != nullptr) {
        source_->Release();
    }
}

const CameraProfile& Camera::profile() const noexcept {
    return device_->profile();
}

HRESULT Camera::GetSourceAttributes(IMFAttributes** out) const noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    // The caller shares the camera's own store rather than a copy, so attributes it sets are seen
    // by later callers too.
    attributes_->AddRef();
    *out = attributes_;
    return S_OK;
}

HRESULT Camera::GetSource(REFIID riid, void** out) const noexcept {
    return source_->QueryInterface(riid, out);
}

HRESULT Camera::NextFrame(DWORD stream_id, IMFSample** out) noexcept {
    return device_->NextFrame(stream_id, out);
}

FrameStats Camera::GetFrameStats(DWORD stream_id) const noexcept {
    return device_->GetFrameStats(stream_id);
}

HRESULT Camera::GetStreamState(DWORD stream_id, DeviceStreamState* state,
                               MediaFormat* format) const noexcept {
    return device_->GetStreamState(stream_id, state, format);
}

std::vector<LogEntry> Camera::Log() const {
    return device_->Log();
}

void Camera::ClearLog() noexcept {
    device_->ClearLog();
}

std::vector<std::vector<uint8_t>> Camera::ControlWrites(const GUID& set, uint32_t id) const {
    return device_->ControlWrites(set, id);
}

void Camera::InjectFault(const FaultRule& rule) {
    device_->InjectFault(rule);
}

void Camera::ClearFaults() noexcept {
    device_->ClearFaults();
}

HRESULT Camera::GetUnitControl(const GUID& unit, uint32_t id, std::vector<uint8_t>* value) const {
    return device_->GetUnitControl(unit, id, value);
}

// Reads the device's table directly: the call leaves no log entry and no fault rule counts it.
HRESULT Camera::GetCameraControl(uint32_t id, int32_t* value) const noexcept {
    return device_->GetRangedValue(PROPSETID_VIDCAP_CAMERACONTROL, id, value);
}

// Also bypasses the log and the fault rules, but a changed value still signals the enabled events.
HRESULT Camera::SetCameraControl(uint32_t id, int32_t value) noexcept {
    return device_->SetRangedValue(PROPSETID_VIDCAP_CAMERACONTROL, id, value);
}

size_t Camera::EnabledEventCount() const noexcept {
    return device_->EnabledEventCount();
}

FirmwareStats Camera::GetFirmwareStats() const noexcept {
    return device_->GetFirmwareStats();
}

void Camera::ResetFirmwareStats() noexcept {
    device_->ResetFirmwareStats();
}

}  // namespace hvx::sim
