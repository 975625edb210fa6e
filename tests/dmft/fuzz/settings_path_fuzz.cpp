// libFuzzer target for the registry key names derived from a device path.
#include "xu_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xu_fuzz::DevicePath(data, size);
    return 0;
}
