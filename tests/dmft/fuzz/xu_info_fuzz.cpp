// libFuzzer target for the extension-unit information parser.
#include "xu_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xu_fuzz::UnitInformation(data, size);
    return 0;
}
