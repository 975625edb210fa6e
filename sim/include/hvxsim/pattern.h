// The test pattern that simulated streams carry, laid out as the stream's format asks: a
// diagonal ramp that moves with the frame number, so that any two consecutive frames differ;
// colour bars across its top quarter; and below them, the frame number in eight digits,
// white on black, that an eye (or ReadPatternNumber) can read off a snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "hvx/wintypes.h"

namespace hvx::sim {

// Luma of pixel (x, y) of frame `frame`, outside the bars and the digits.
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

// Where the bars and the digits are in a frame of this size. The bars fill rows
// 0..bars_height-1 in eight equal columns (white, yellow, cyan, green, magenta, red, blue,
// black at 75 %). The digits' box starts at (digits_x, digits_y): kPatternDigits glyphs of
// 3x5 cells, each cell digit_scale pixels square, a cell apart and a cell inside the box;
// digit_scale 0: the frame is too small for digits.
inline constexpr uint32_t kPatternDigits = 8;
struct PatternLayout {
    uint32_t bars_height = 0;
    uint32_t digit_scale = 0;
    uint32_t digits_x = 0;
    uint32_t digits_y = 0;
    uint32_t box_width = 0;
    uint32_t box_height = 0;
};
PatternLayout GetPatternLayout(uint32_t width, uint32_t height) noexcept;

// The number (frame modulo 10^8) the digits of a frame of this size show; `lit(x, y)` tells
// whether pixel (x, y) is bright. Nothing when the frame has no digits or a glyph is not one.
std::optional<uint64_t> ReadPatternNumber(uint32_t width, uint32_t height,
                                          const std::function<bool(uint32_t x, uint32_t y)>& lit);

// Bytes of one frame: NV12 width*height*3/2, YUY2 width*height*2, RGB32 width*height*4;
// 0 for another subtype.
uint32_t FrameBytes(const GUID& subtype, uint32_t width, uint32_t height) noexcept;
// Default stride in bytes (the line length of the first plane); 0 for another subtype.
uint32_t FrameStride(const GUID& subtype, uint32_t width) noexcept;

// Writes frame `frame` of the pattern into `out` (FrameBytes bytes):
// - NV12: the luma plane, then interleaved Cb Cr for each 2x2 block;
// - YUY2: for each pixel pair Y0 Cb Y1 Cr;
// - RGB32: for each pixel B = luma, G = Cb, R = Cr, then 0xFF; the bars and the digits in
//   true colour (B, G, R as their colours are).
void FillPattern(const GUID& subtype, uint32_t width, uint32_t height, uint64_t frame,
                 uint8_t* out) noexcept;

}  // namespace hvx::sim
