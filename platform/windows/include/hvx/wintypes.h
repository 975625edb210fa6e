// The platform's types, from the platform's own headers, for the Windows build of the
// simulated world and the tools; with the two helpers of the layer's wintypes.h that are
// not Windows API (GUID literals, the export marker).
#pragma once

#include "compat/mingwsdk.h"
#include "hvx/guid_literal.h"

#define HVX_API
