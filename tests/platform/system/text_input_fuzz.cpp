// libFuzzer target for the parsers of outside text (UTF-8, GUID text, drive paths).
#include <cstdio>
#include <cstdlib>

#include "hvx/system.h"
#include "text_input_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = [] {
        hvx::SetDriveRoot("/nonexistent/hvx-fuzz-drives");  // nothing on disk is touched
        return true;
    }();
    (void)rooted;
    const std::string problem = hvx_test::CheckTextInput(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
