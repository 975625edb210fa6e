// Direct3D 9: only the names that media interfaces mention. No device exists in this
// layer; the types are declared so that callers written for the platform compile.
#pragma once

#include "hvx/wintypes.h"

struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DSurface9;
