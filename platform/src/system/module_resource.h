// Between the module loader and the resource functions: where a loaded module keeps its
// resources.
#pragma once

#include <span>

#include "hvx/wintypes.h"

namespace hvx::internal {

// The name of the section that holds a module's resources.
inline constexpr char kResourceSectionName[] = ".hvx.rsrc";

// Reads the resource section of the object that the dlopen handle dl names (the
// executable's handle included) from its file's section headers, and answers its bytes in
// the loaded image: empty when the object has none, or when the section does not lie
// within one of the object's loaded segments. Throws std::bad_alloc.
std::span<const BYTE> ReadResourceSection(void* dl);

// The resource section of a loaded module (null or the executable's handle: the
// executable), read once and kept with the loader's record of the module. False for a
// handle that names no module the loader loaded. Throws std::bad_alloc.
bool ModuleResourceSection(HMODULE module, std::span<const BYTE>* section);

}  // namespace hvx::internal
