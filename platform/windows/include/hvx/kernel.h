// On Windows the kernel objects are the platform's own.
#pragma once

#include "hvx/wintypes.h"
