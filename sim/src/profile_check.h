// Shared by the profile checks and the JSON reader.
#pragma once

#include <string>

#include "hvxsim/profile.h"

namespace hvx::sim {

// Records a refusal in *error (field and reason) and returns
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
HRESULT ProfileFail(ProfileError* error, std::string field, std::string reason);

}  // namespace hvx::sim
