// The command line of dmft-session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hvxsim/pipeline.h"
#include "listing.h"

namespace dmft_session {

struct Options {
    bool help = false;
    bool json = false;
    std::string profile;  // empty: the built-in default
    uint64_t frames = 0;  // 0: run for `seconds`
    double seconds = 3.0;
    std::string stream_type_text;
    hvx::sim::StreamTypeRequest stream_type;
    std::string trace;            // "LEVEL,FLAGS" as given; empty: off
    std::string trace_file;       // empty: stderr
    std::string registry;         // empty: a fresh folder removed after the run
    std::string snapshot;         // empty: no snapshots
    std::string timestamps;       // empty: no frame-times file
    uint64_t snapshot_every = 0;  // keep every Nth frame of each stream; 0: only the last
    std::string snapshot_format;  // "raw" (the frame's bytes), "png"; empty: the build's own
    // What the camera offers, listed instead of a session.
    bool list = false;
    bool list_formats = false;
    bool list_controls = false;
    bool no_transform = false;                // list the source's offer, not the transform's
    std::string profiles;                     // the folder --list reads; empty: see listing.h
    std::vector<StreamFormatChoice> formats;  // --format, in the order given

    bool Listing() const { return list || list_formats || list_controls; }
};

// Parses argv[1..]. False with a one-line `error` for an unknown option, a missing or bad
// value, or --frames together with --seconds. Checks nothing outside the command line.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text.
std::string Usage();

}  // namespace dmft_session
