// What dmft-session lists instead of running a session: the cameras (--list), the types each
// stream offers (--list-formats) and the controls (--list-controls); and the type choices of
// a session checked against what the camera offers.
#pragma once

#include <string>
#include <vector>

#include "hvxsim/offer.h"
#include "hvxsim/pipeline.h"
#include "hvxsim/profile.h"

namespace dmft_session {

// One camera of --list: the built-in one or a profile file.
struct ListedCamera {
    std::string source;  // "built-in" or the file's path
    std::string error;   // why the file is not a profile; empty when it is
    hvx::sim::Profile profile;
};

// The built-in camera, then every *.json file of `folder` in name order.
std::vector<ListedCamera> FindCameras(const std::string& folder);

// Numbered as `cam --list` numbers its cameras, each with its USB ids and the device transform
// its device interface names.
std::string RenderCameraList(const std::vector<ListedCamera>& cameras);

// Grouped as `v4l2-ctl --list-formats-ext` groups them: by stream, subtype, size, then the
// rates, each with its index in the stream's list.
std::string RenderFormats(const std::string& camera_name, const hvx::sim::CameraOffer& offer);

// As `v4l2-ctl --list-ctrls` shows them: one line a control.
std::string RenderControls(const std::string& camera_name, const hvx::sim::CameraOffer& offer);

// A camera-control or video-processing control's name ("zoom", "brightness"), "id_N" for an id
// without one.
std::string ControlName(const GUID& set, uint32_t id);

// "NV12:1280x720@30" or "YUY2:640x480@30000/1001", as --format takes it.
std::string TypeText(const hvx::sim::MediaFormat& format);

// A type asked for one output stream (--format STREAM=TYPE).
struct StreamFormatChoice {
    uint32_t stream = 0;
    std::string text;  // the TYPE as given
    hvx::sim::StreamTypeRequest request;
};

// Parses "STREAM=TYPE" where TYPE is any of SUBTYPE, :WxH and @RATE (NV12:1280x720@30,
// NV12, @15, 640x480). False with the reason.
bool ParseStreamFormatChoice(const std::string& text, StreamFormatChoice* choice,
                             std::string* reason);

// Checks the wanted types against what the camera's output streams offer, as the profile
// describes them: a --stream-type that no stream offers, a --format for a stream that does
// not exist or does not offer it. Empty, or the message that says what is offered.
std::string CheckTypeChoices(const hvx::sim::CameraProfile& camera,
                             const hvx::sim::StreamTypeRequest& stream_type,
                             const std::string& stream_type_text,
                             const std::vector<StreamFormatChoice>& formats);

}  // namespace dmft_session
