// The calling thread's last-error value, as the platform keeps it.
#pragma once

#include "hvx/wintypes.h"

extern "C" {
HVX_API DWORD GetLastError();
HVX_API void SetLastError(DWORD error);
}
