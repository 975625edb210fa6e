// On Windows the platform's headers declare the identifiers and its import libraries (or
// the compatibility unit for what MinGW-w64 lacks) define them.
#pragma once

#include "hvx/wintypes.h"
