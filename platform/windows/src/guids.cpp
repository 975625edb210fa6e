// The values of identifiers that MinGW-w64's headers declare for the simulated world without
// an import library that defines them (those the module needs as well: sdk/mingwsdk.cpp). The
// platform's values.
#include "hvx/guids.h"

extern "C" const GUID KSPROPTYPESETID_General = hvx::MakeGuid("97E99BA0-BDEA-11CF-A5D6-28DB04C10000");
extern "C" const GUID PINNAME_VIDEO_CAPTURE = hvx::MakeGuid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
extern "C" const GUID PINNAME_VIDEO_PREVIEW = hvx::MakeGuid("FB6C4282-0353-11D1-905F-0000C0CC16BA");
