/*
 * Turns the argument list into an Options value, or into one line of error text. ParseOptions
 * walks the arguments once, splits "--name=VALUE", and offers each name first to TakeListingOption
 * and then to its own chain of comparisons; both fetch values through one closure over TakeValue,
 * which may move the shared index forward. Number and format checks happen as each option is met,
 * while rules between options wait until the walk is over, so the order of options does not matter
 * to them. Usage builds the help text, whose middle part depends on the platform.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <functional>

#ifndef _WIN32
#include "hvx/trace_control.h"
#endif

namespace dmft_session {
namespace {

// The error texts of --frames and --snapshot-every spell this limit out as 1000000, and that of
// --seconds spells out 3600, so a change here needs those strings changed too.
constexpr uint64_t kMostFrames = 1000000;
constexpr double kMostSeconds = 3600;

// Accepts plain decimal digits only: from_chars skips no blanks and takes no plus sign, nor a
// minus for an unsigned type. "12x" stops at the x, so ptr differs from end and the text is
// refused; a number too large for 64 bits comes back as an error code. The target may already hold
// a refused number, such as 0, when this returns false.
bool ParseFrames(const std::string& text, uint64_t* frames) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *frames);
    return ec == std::errc() && ptr == end && *frames > 0 && *frames <= kMostFrames;
}

// Fractions and exponents are accepted, so "0.5" and "1e3" (1000 seconds) both pass. from_chars
// also reads "inf" and "nan" as numbers, which is why the result must be finite as well as in
// range.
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
    // An inline value wins and leaves the index alone. Otherwise the following argument is
    // consumed by advancing *index, so that the caller's loop does not read it again as an option.
    if (has_inline) {
        *value = inline_value;
    } else if (*index + 1 < args.size()) {
        *value = args[++*index];
    } else {
        *error = name + " needs a value";
        return false;
    }
    // Refusing "--name=" and an empty argument lets the rest of the code read an empty string in
    // Options as "not given".
    if (value->empty()) {
        *error = name + " needs a value";
        return false;
    }
    return true;
}

// The options of the listings, the per-stream types and the snapshots. True when `name` is
// one of them; then *ok tells whether it was well formed.
bool TakeListingOption(const std::string& name, bool has_inline,
                       const std::function<bool(std::string*)>& value, Options* parsed, bool* ok,
                       std::string* error) {
    *ok = true;
    std::string text;
    // These four are plain flags. Written as "--list=yes" the name matches nothing here or in
    // ParseOptions, and ends up as an unknown option.
    if (!has_inline && (name == "--list" || name == "--list-formats" || name == "--list-controls" ||
                        name == "--no-transform")) {
        // The condition above has already narrowed the name to four, so the last arm can only be
        // --no-transform.
        bool& flag = name == "--list"            ? parsed->list
                     : name == "--list-formats"  ? parsed->list_formats
                     : name == "--list-controls" ? parsed->list_controls
                                                 : parsed->no_transform;
        flag = true;
    } else if (name == "--profiles") {
        *ok = value(&parsed->profiles);
    } else if (name == "--format") {
        StreamFormatChoice choice;
        std::string reason;
        *ok = value(&text);
        // Parsing is tried only when a value was taken; otherwise the "needs a value" message from
        // TakeValue would be overwritten.
        if (*ok && !ParseStreamFormatChoice(text, &choice, &reason)) {
            *error = "--format: " + reason;
            *ok = false;
        }
        // Each --format adds an entry and replaces none, so the vector keeps the order of the
        // command line.
        if (*ok) {
            parsed->formats.push_back(std::move(choice));
        }
    } else if (name == "--snapshot-every") {
        *ok = value(&text);
        // Zero is refused by ParseFrames, which leaves 0 in snapshot_every free to mean that the
        // option was absent.
        if (*ok && !ParseFrames(text, &parsed->snapshot_every)) {
            *error =
                "--snapshot-every: \"" + text + "\" is not a number of frames from 1 to 1000000";
            *ok = false;
        }
    } else if (name == "--snapshot-format") {
        *ok = value(&text);
        if (*ok && text != "raw" && text != "png") {
            *error = "--snapshot-format: \"" + text + "\" is neither raw nor png";
            *ok = false;
        }
        // Stored even when refused, which does no harm: the caller drops the whole parsed value
        // once *ok is false.
        parsed->snapshot_format = text;
    } else {
        // No value has been taken on this path, so the index still points at the option and the
        // caller can go on comparing the name.
        return false;
    }
    return true;
}

// What the listing and snapshot options need of the others.
bool CheckListingOptions(const Options& parsed, std::string* error) {
    // Absence is read from the defaults: an empty string or a zero count cannot come from the
    // command line, since TakeValue and ParseFrames refuse them. Only the first broken rule is
    // reported.
    if (parsed.no_transform && !parsed.list_formats && !parsed.list_controls) {
        *error = "--no-transform needs --list-formats or --list-controls";
    } else if (!parsed.profiles.empty() && !parsed.list) {
        *error = "--profiles needs --list";
    } else if ((parsed.snapshot_every != 0 || !parsed.snapshot_format.empty()) &&
               parsed.snapshot.empty()) {
        *error = "--snapshot-every and --snapshot-format need --snapshot";
    } else {
        return true;
    }
    return false;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    // Everything is collected in a local and moved out at the very end, so *options stays
    // untouched whenever false is returned.
    Options parsed;
    bool frames_given = false;
    bool seconds_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string inline_value;
        const size_t equals = name.find('=');
        // Only names starting with "--" are split, and at the first '=' only: "--format=0=NV12"
        // gives the name "--format" and the value "0=NV12".
        const bool has_inline = name.rfind("--", 0) == 0 && equals != std::string::npos;
        if (has_inline) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Captures by reference, so a value taken from the next argument advances this loop's i.
        // It must be called at most once per option, or it would swallow a further argument.
        auto value = [&](std::string* out) {
            return TakeValue(args, &i, name, inline_value, has_inline, out, error);
        };
        std::string text;
        bool well_formed = true;
        if (TakeListingOption(name, has_inline, value, &parsed, &well_formed, error)) {
            if (!well_formed)
                return false;
        } else if ((name == "--help" || name == "-h") && !has_inline) {
            // Only sets the flag and goes on, so a bad argument after --help still makes the call
            // fail.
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
            // The text as typed stays in stream_type_text beside the parsed request.
            if (!hvx::sim::ParseStreamTypeRequest(parsed.stream_type_text, &parsed.stream_type,
                                                  &reason)) {
                *error = "--stream-type: " + reason;
                return false;
            }
        } else if (name == "--trace") {
            if (!value(&parsed.trace))
                return false;
#ifndef _WIN32  // the Windows build refuses the option itself
            // Parsed only to check the text; what Options keeps is the string. Comparing the first
            // and last comma demands exactly one, so "2" and "2,0x24,1" are both refused.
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
    // The two flags are needed because seconds starts at 3.0, so its value alone cannot tell
    // whether --seconds was given.
    if (frames_given && seconds_given) {
        *error = "--frames and --seconds cannot be given together";
        return false;
    }
    // Checked after the loop so that --trace-file may come before --trace.
    if (!parsed.trace_file.empty() && parsed.trace.empty()) {
        *error = "--trace-file needs --trace";
        return false;
    }
    if (!CheckListingOptions(parsed, error)) {
        return false;
    }
    *options = std::move(parsed);
    return true;
}

// Joins a common head, a middle part for the platform and a common tail. The default of 3 seconds
// quoted here repeats the initial value of Options::seconds, and the two have to change together.
std::string Usage() {
    std::string usage = R"(Usage: dmft-session [OPTIONS]

Runs one camera session: the simulated camera pipeline registers and loads the camera
transform module, initialises it on a simulated camera and machine, negotiates every
stream, delivers frames at each stream's rate, sends some property traffic, stops, shuts
the transform down and unloads the module. Then it reports what happened. Or lists what
a camera offers.

Options:
  --profile FILE        camera and machine profile (JSON, see docs/profiles.md);
                        default: the built-in camera on an ordinary machine
  --frames N            deliver N frames per stream
  --seconds S           deliver frames for S seconds (default 3)
  --stream-type TYPE    the output type to pick where a stream offers it: any of
                        WxH, NV12|YUY2|RGB32 and a rate (30 or 30000/1001), joined by
                        commas or '@' (for example 640x480,NV12,30); other streams
                        take their first type
  --format S=TYPE       the type of output stream S, any of SUBTYPE, :WxH and @RATE
                        (0=NV12:1280x720@30, 0=NV12, 1=@15); repeat for each stream;
                        before --stream-type for that stream
)";
#ifndef _WIN32
    usage += R"(  --trace LEVEL,FLAGS   write the module's trace records (LEVEL: error, info,
                        verbose or 0-5; FLAGS: for example 0x75) to stderr
  --trace-file FILE     append the trace records to FILE instead
  --registry DIR        keep the registry hives in DIR (default: a fresh folder
                        removed after the run)
  --snapshot DIR        write the last frame of each stream as DIR/stream-N.png
  --snapshot-every N    write every Nth frame instead, as DIR/stream-N-SEQUENCE.png
                        (the frame's number on its stream, from 0, in six digits)
  --snapshot-format F   png (default) or raw: the frame's own bytes, .raw
)";
#else
    usage += R"(  --snapshot DIR        write the last frame of each stream as DIR/stream-N.raw
                        (the frame's own bytes; this build has no PNG library)
  --snapshot-every N    write every Nth frame instead, as DIR/stream-N-SEQUENCE.raw
                        (the frame's number on its stream, from 0, in six digits)
  --snapshot-format raw the only format of this build
)";
#endif
    usage += R"(  --timestamps FILE     write the times of every frame received to FILE (one line
                        per frame: stream, sequence, sample and arrival time)
  --json                report as JSON instead of text
  --list                list the cameras: the built-in one and each profile of
                        the folder of --profiles DIR (default: the folder of --profile,
                        else the source tree's sim/profiles)
  --list-formats        list the types each stream offers through the device
                        transform, instead of a session
  --list-controls       list the camera's controls and extension-unit controls as
                        the device transform answers them, instead of a session
  --no-transform        list what the camera's source offers, without the transform
  --help                show this text

Exit status: 0 when the session ran to the end, 1 when a step failed or something
beneath the module failed (see "Problems" in the report), 2 for bad options or a bad
profile.
)";
    return usage;
}

}  // namespace dmft_session
