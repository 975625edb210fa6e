// Shared by the profile checks and the JSON reader.
#pragma once

#include <cstddef>
#include <string>

#include "hvxsim/profile.h"

namespace hvx::sim {

// The most output streams the simulated pipeline runs: every stream of the camera that offers
// a type and is not a custom one becomes one.
constexpr size_t kMaxOutputStreams = 8;

// Records a refusal in *error (field and reason) and returns
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
HRESULT ProfileFail(ProfileError* error, std::string field, std::string reason);

}  // namespace hvx::sim
