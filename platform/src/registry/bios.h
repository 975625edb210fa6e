// HKLM\HARDWARE\DESCRIPTION\SYSTEM\BIOS: the key always opens, and shows the machine's BIOS
// vendor and version from DMI unless the hive holds values of those names there (a simulated
// machine), which then win.
#pragma once

#include <string>
#include <vector>

#include "hvx/wintypes.h"
#include "registry/names.h"

namespace hvx::registry {

// Depth of the BIOS key below the HKLM root.
inline constexpr int kBiosDepth = 4;

// The key names of the BIOS key's path (index 0 is the child of the HKLM root).
const std::vector<StoredName>& BiosPath();

struct DmiValue {
    StoredName name;
    std::string data;  // REG_SZ as UTF-16LE with its terminator
};

// The BIOS values DMI answers on this machine (the folder is /sys/class/dmi/id, or HVX_DMI_DIR);
// unreadable files are left out. Throws std::bad_alloc.
std::vector<DmiValue> ReadDmiValues();

}  // namespace hvx::registry
