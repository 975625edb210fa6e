// The versions a JSON report names: its own format's, the tool's and the module's.
#pragma once

#include <string>

namespace dmft_session {

// Raised when a field of the JSON report changes meaning or goes away (not when one is added).
inline constexpr int kReportFormatVersion = 2;

// The project's version this tool was built from ("0.1.0").
std::string ToolVersion();

// The file version of the module at `path` ("0.1.0.0"): from its version resource on
// Windows; elsewhere the module has none and its version is the build's. Empty when the
// resource cannot be read.
std::string ModuleVersion(const std::wstring& path);

}  // namespace dmft_session
