// COM for applications and servers: the runtime, the root interfaces and property
// variants.
#pragma once

#include "combaseapi.h"
#include "propidl.h"
#include "unknwn.h"
#include "wtypes.h"
