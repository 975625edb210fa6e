// libFuzzer target for the profile reader: any input is read or refused, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hvxsim/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hvx::sim::Profile profile;
    hvx::sim::ProfileError error;
    hvx::sim::ParseProfile(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz",
                           "/tmp", &profile, &error);
    return 0;
}
