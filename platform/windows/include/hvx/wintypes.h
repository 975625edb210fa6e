// The platform's types, from the platform's own headers, for the Windows build of the
// simulated world and the tools; with the two helpers of the layer's wintypes.h that are
// not Windows API (GUID literals, the export marker). What MinGW-w64's headers lack comes
// first, force-included by hvxsdk (platform/windows/sdk/mingwsdk.h), which hvxwin links.
#pragma once

#include <windows.h>

#include "hvx/guid_literal.h"

#define HVX_API
