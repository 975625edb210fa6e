// The test pattern that simulated streams carry: a diagonal ramp that moves with the frame
// number, so that any two consecutive frames differ, laid out as the stream's format asks.
#pragma once

#include <cstdint>

#include "hvx/wintypes.h"

namespace hvx::sim {

// Luma of pixel (x, y) of frame `frame`.
constexpr uint8_t PatternLuma(uint32_t x, uint32_t y, uint64_t frame) {
    return static_cast<uint8_t>(x + y + 4 * frame);
}
// Chroma of the 2x2 (NV12) or 2x1 (YUY2) block (cx, cy) of frame `frame`; for RGB32 these
// are the green and red of pixel (cx, cy).
constexpr uint8_t PatternCb(uint32_t cx, uint32_t cy, uint64_t frame) {
    return static_cast<uint8_t>(2 * cx + cy + frame);
}
constexpr uint8_t PatternCr(uint32_t cx, uint32_t cy, uint64_t frame) {
    return static_cast<uint8_t>(cx + 2 * cy + 128 + 3 * frame);
}

// Bytes of one frame: NV12 width*height*3/2, YUY2 width*height*2, RGB32 width*height*4;
// 0 for another subtype.
uint32_t FrameBytes(const GUID& subtype, uint32_t width, uint32_t height) noexcept;
// Default stride in bytes (the line length of the first plane); 0 for another subtype.
uint32_t FrameStride(const GUID& subtype, uint32_t width) noexcept;

// Writes frame `frame` of the pattern into `out` (FrameBytes bytes):
// - NV12: the luma plane, then interleaved Cb Cr for each 2x2 block;
// - YUY2: for each pixel pair Y0 Cb Y1 Cr;
// - RGB32: for each pixel B = luma, G = Cb, R = Cr, then 0xFF.
void FillPattern(const GUID& subtype, uint32_t width, uint32_t height, uint64_t frame,
                 uint8_t* out) noexcept;

}  // namespace hvx::sim
