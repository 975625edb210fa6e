#pragma once
// placeholder: filled in by its owner
#include "hvx/wintypes.h"
