// Snapshots: a frame of the simulated camera as a PNG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hvxsim/profile.h"

namespace dmft_session {

// Converts a frame in `format` to 8-bit RGB, three bytes a pixel, row by row: NV12 and
// YUY2 with the BT.601 limited-range matrix, RGB32 from its B, G, R bytes. False for
// another subtype or a frame shorter than the format needs.
bool FrameToRgb(const hvx::sim::MediaFormat& format, const std::vector<uint8_t>& frame,
                std::vector<uint8_t>* rgb);

// Whether this build can write PNG files (the Windows build has no PNG library).
bool CanWritePng();

// Writes `rgb` (width x height, three bytes a pixel) as an 8-bit RGB PNG. False with the
// reason when the file cannot be written.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb, std::string* reason);

}  // namespace dmft_session
