#include "options.h"

#include <charconv>
#include <cmath>

#ifndef _WIN32
#include "hvx/trace_control.h"
#endif

namespace dmft_session {
namespace {

constexpr uint64_t kMostFrames = 1000000;
constexpr double kMostSeconds = 3600;

bool ParseFrames(const std::string& text, uint64_t* frames) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *frames);
    return ec == std::errc() && ptr == end && *frames > 0 && *frames <= kMostFrames;
}

bool ParseSeconds(const std::string& text, double* seconds) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *seconds);
    return ec == std::errc() && ptr == end && std::isfinite(*seconds) && *seconds > 0 &&
           *seconds <= kMostSeconds;
}

// Takes the value of an option, given as "--name VALUE" or "--name=VALUE".
bool TakeValue(const std::vector<std::string>& args, size_t* index, const std::string& name,
               const std::string& inline_value, bool has_inline, std::string* value,
               std::string* error) {
    if (has_inline) {
        *value = inline_value;
    } else if (*index + 1 < args.size()) {
        *value = args[++*index];
    } else {
        *error = name + " needs a value";
        return false;
    }
    if (value->empty()) {
        *error = name + " needs a value";
        return false;
    }
    return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    Options parsed;
    bool frames_given = false;
    bool seconds_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string inline_value;
        const size_t equals = name.find('=');
        const bool has_inline = name.rfind("--", 0) == 0 && equals != std::string::npos;
        if (has_inline) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        auto value = [&](std::string* out) {
            return TakeValue(args, &i, name, inline_value, has_inline, out, error);
        };
        std::string text;
        if ((name == "--help" || name == "-h") && !has_inline) {
            parsed.help = true;
        } else if (name == "--json" && !has_inline) {
            parsed.json = true;
        } else if (name == "--profile") {
            if (!value(&parsed.profile))
                return false;
        } else if (name == "--frames") {
            if (!value(&text))
                return false;
            if (!ParseFrames(text, &parsed.frames)) {
                *error = "--frames: \"" + text + "\" is not a number of frames from 1 to 1000000";
                return false;
            }
            frames_given = true;
        } else if (name == "--seconds") {
            if (!value(&text))
                return false;
            if (!ParseSeconds(text, &parsed.seconds)) {
                *error = "--seconds: \"" + text + "\" is not a duration above 0 and up to 3600";
                return false;
            }
            seconds_given = true;
        } else if (name == "--stream-type") {
            if (!value(&parsed.stream_type_text))
                return false;
            std::string reason;
            if (!hvx::sim::ParseStreamTypeRequest(parsed.stream_type_text, &parsed.stream_type,
                                                  &reason)) {
                *error = "--stream-type: " + reason;
                return false;
            }
        } else if (name == "--trace") {
            if (!value(&parsed.trace))
                return false;
#ifndef _WIN32  // the Windows build refuses the option itself
            hvx::TraceSetting setting;
            if (parsed.trace.find(',') == std::string::npos ||
                parsed.trace.find(',') != parsed.trace.rfind(',') ||
                !hvx::ParseTraceSetting(parsed.trace, &setting)) {
                *error = "--trace: \"" + parsed.trace +
                         "\" is not LEVEL,FLAGS (for example verbose,0x75 or 2,0x24)";
                return false;
            }
#endif
        } else if (name == "--trace-file") {
            if (!value(&parsed.trace_file))
                return false;
        } else if (name == "--registry") {
            if (!value(&parsed.registry))
                return false;
        } else if (name == "--snapshot") {
            if (!value(&parsed.snapshot))
                return false;
        } else if (name == "--timestamps") {
            if (!value(&parsed.timestamps))
                return false;
        } else {
            *error = "unknown option \"" + args[i] + "\"";
            return false;
        }
    }
    if (frames_given && seconds_given) {
        *error = "--frames and --seconds cannot be given together";
        return false;
    }
    if (!parsed.trace_file.empty() && parsed.trace.empty()) {
        *error = "--trace-file needs --trace";
        return false;
    }
    *options = std::move(parsed);
    return true;
}

std::string Usage() {
    return R"(Usage: dmft-session [OPTIONS]

Runs one camera session: the simulated camera pipeline registers and loads the camera
transform module, initialises it on a simulated camera and machine, negotiates every
stream, delivers frames at each stream's rate, sends some property traffic, stops, shuts
the transform down and unloads the module. Then it reports what happened.

Options:
  --profile FILE        camera and machine profile (JSON, see docs/profiles.md);
                        default: the built-in camera on an ordinary machine
  --frames N            deliver N frames per stream
  --seconds S           deliver frames for S seconds (default 3)
  --stream-type TYPE    the output type to pick where a stream offers it: any of
                        WxH, NV12|YUY2|RGB32 and a rate (30 or 30000/1001), joined by
                        commas or '@' (for example 640x480,NV12,30); other streams
                        take their first type
  --trace LEVEL,FLAGS   write the module's trace records (LEVEL: error, info,
                        verbose or 0-5; FLAGS: for example 0x75) to stderr
  --trace-file FILE     append the trace records to FILE instead
  --registry DIR        keep the registry hives in DIR (default: a fresh folder
                        removed after the run)
  --snapshot DIR        write the last frame of each stream as DIR/stream-N.png
  --timestamps FILE     write the times of every frame received to FILE (one line
                        per frame: stream, sequence, sample and arrival time)
  --json                report as JSON instead of text
  --help                show this text

Exit status: 0 when the session ran to the end, 1 when a step failed or something
beneath the module failed (see "Problems" in the report), 2 for bad options or a bad
profile.
)";
}

}  // namespace dmft_session
