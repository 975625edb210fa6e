// The session report of dmft-session, as text for people or as JSON for programs.
#pragma once

#include <string>
#include <vector>

#include "hvxsim/camera.h"
#include "hvxsim/pipeline.h"
#include "hvxsim/profile.h"

namespace dmft_session {

// Something beneath the module that kept the session from doing all it should, though each
// step answered success: the module only traces such failures.
struct Problem {
    std::string area;    // "registry", "vendor commands"
    std::string detail;  // one sentence
};

// Everything one report shows.
struct SessionResult {
    std::string profile_name;
    hvx::sim::CameraProfile camera;
    hvx::sim::SessionReport session;
    hvx::sim::PolicyOutcome policy;
    std::vector<hvx::sim::LogEntry> log;  // what the camera received
    hvx::sim::FirmwareStats firmware;
    std::vector<hvx::sim::RegistryValue> registry;  // below the device store key
    std::vector<Problem> problems;
    std::string tool_version;    // for the JSON report
    std::string module_version;  // of the module the session registers; empty: unknown

    // The session ran to the end and nothing beneath it failed.
    bool Succeeded() const { return session.failed_step.empty() && problems.empty(); }
};

// The name of the mutex that serializes the transforms' vendor commands, in every process.
inline constexpr const wchar_t* kVendorCommandMutex = L"QvDMFT_Sync_ExtUnitCmd";

// Gathers the camera's log, firmware counters, the device store and the policy outcome
// after a session, and the problems: failures of the registry's hives during the run, a
// device store that cannot be read back, a vendor-command mutex that cannot be made (the
// module then disables its exchange with the firmware).
SessionResult CollectResult(const std::string& profile_name, const hvx::sim::Camera& camera,
                            hvx::sim::SessionReport session);

std::string RenderText(const SessionResult& result);
std::string RenderJson(const SessionResult& result);
// One line per frame each output stream received (the session kept its frame times), after a
// header line naming the columns: stream, sequence, sample time and arrival time, both in
// microseconds (the sample time "-" when the sample had none), tab-separated.
std::string RenderTimestamps(const SessionResult& result);

// "0x80004001 (E_NOTIMPL)" for a status, as people read it.
std::string StatusText(HRESULT status);
// A GUID in registry form; a stream category's name ("capture", "preview", "custom") or GUID.
std::string GuidName(const GUID& guid);
std::string StreamCategoryName(const GUID& category);
// "0x80004001", as programs read it (the JSON report).
std::string StatusCode(HRESULT status);
// "Stop", "Pause", "Run", "Disabled".
const char* StateName(DeviceStreamState state);
// A registry value's data as text: a number for REG_DWORD / REG_QWORD, the string for
// REG_SZ, hexadecimal bytes otherwise.
std::string RegistryDataText(const hvx::sim::RegistryValue& value);

}  // namespace dmft_session
