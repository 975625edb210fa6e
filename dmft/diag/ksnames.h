// Diagnostic names of kernel-streaming requests: the request-type flags and the property
// ids of the three camera property sets, for the property and event traces.
#pragma once

#include <ks.h>
#include <windows.h>

// The name given to flags that hold none of the named request types.
inline constexpr char kUnknownKsFlagsName[] = "Unknow_Flags";
// The name given to a property id outside the named sets and ranges.
inline constexpr char kUnknownKsPropertyIdName[] = "Unk_Prop_Id";

// The name of the first request type set in `flags`, tested in the order GET, SET,
// SETSUPPORT, BASICSUPPORT, TOPOLOGY, DEFAULTVALUES ("KSPROPERTY_TYPE_GET", ...), else
// kUnknownKsFlagsName. Never null.
const char* KsFlagsName(ULONG flags) noexcept;

// The SDK name of property `id` of `set` when `set` is KSPROPERTYSETID_ExtendedCameraControl
// (ids 0 to 46), PROPSETID_VIDCAP_CAMERACONTROL (0 to 19) or PROPSETID_VIDCAP_VIDEOPROCAMP
// (0 to 13); else kUnknownKsPropertyIdName. Never null.
const char* KsPropertyIdName(REFGUID set, ULONG id) noexcept;
