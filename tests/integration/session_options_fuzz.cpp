// libFuzzer target for dmft-session's command line: the input is split at NUL bytes into
// arguments for the option parser, and the whole input is also read as a stream type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

// Splits `data` into arguments at NUL bytes.
std::vector<std::string> SessionFuzzArguments(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    return args;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmft_session::Options options;
    std::string error;
    if (!dmft_session::ParseOptions(SessionFuzzArguments(data, size), &options, &error) &&
        error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    hvx::sim::StreamTypeRequest request;
    std::string reason;
    if (!hvx::sim::ParseStreamTypeRequest(std::string(reinterpret_cast<const char*>(data), size),
                                          &request, &reason) &&
        reason.empty()) {
        __builtin_trap();
    }
    return 0;
}
