// libFuzzer target for the .reg parser that hvxreg import runs on outside files.
#include <cstdint>
#include <cstdlib>

#include "regfile_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto result =
        hvx_test::ParseAndRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result.stable) {
        std::abort();
    }
    return 0;
}
