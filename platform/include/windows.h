// The platform's main header: types, status codes, kernel objects, registry, system
// services and COM, as the module includes them on the real system.
#pragma once

#include "hvx/wintypes.h"
#include "winerror.h"
#include "hvx/lasterror.h"
#include "hvx/kernel.h"
#include "hvx/system.h"
#include "winreg.h"
#include "objbase.h"
