// The session report of dmft-session, as text for people or as JSON for programs.
#pragma once

#include <string>
#include <vector>

#include "hvxsim/camera.h"
#include "hvxsim/pipeline.h"
#include "hvxsim/profile.h"

namespace dmft_session {

// Everything one report shows.
struct SessionResult {
    std::string profile_name;
    hvx::sim::CameraProfile camera;
    hvx::sim::SessionReport session;
    hvx::sim::PolicyOutcome policy;
    std::vector<hvx::sim::LogEntry> log;  // what the camera received
    hvx::sim::FirmwareStats firmware;
    std::vector<hvx::sim::RegistryValue> registry;  // below the device store key
};

// Gathers the camera's log, firmware counters, the device store and the policy outcome
// after a session.
SessionResult CollectResult(const std::string& profile_name, const hvx::sim::Camera& camera,
                            hvx::sim::SessionReport session);

std::string RenderText(const SessionResult& result);
std::string RenderJson(const SessionResult& result);

// "0x80004001" for a status.
std::string StatusText(HRESULT status);
// "Stop", "Pause", "Run", "Disabled".
const char* StateName(DeviceStreamState state);
// A registry value's data as text: a number for REG_DWORD / REG_QWORD, the string for
// REG_SZ, hexadecimal bytes otherwise.
std::string RegistryDataText(const hvx::sim::RegistryValue& value);

}  // namespace dmft_session
