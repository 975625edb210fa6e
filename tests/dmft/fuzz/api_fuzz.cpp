// libFuzzer target: the bytes are per-thread programs of calls on one transform over the
// simulated camera (api_fuzz_harness.h). A wrong answer, an object left alive or a hang
// aborts with the program listed; sanitizer reports end the run as usual.
#include <cstdio>
#include <cstdlib>

#include "api_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dmft_fuzz::PrepareProcess();
    // Below the fuzzer's own -timeout, so that a hang is reported with every thread's stack.
    dmft_fuzz::SetHangSeconds(8);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const dmft_fuzz::Program program = dmft_fuzz::Decode(data, size);
    const std::vector<std::string> faults = dmft_fuzz::Run(program);
    if (!faults.empty()) {
        std::fprintf(stderr, "%s", dmft_fuzz::Describe(program).c_str());
        for (const std::string& fault : faults) {
            std::fprintf(stderr, "fault: %s\n", fault.c_str());
        }
        std::abort();
    }
    return 0;
}
