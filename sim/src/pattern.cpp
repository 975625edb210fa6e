// The moving test pattern of simulated streams.
#include "hvxsim/pattern.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "hvx/guids.h"

namespace hvx::sim {
namespace {

// 0, 1, ..., 255 twice, so that any 256-byte window of the luma ramp is one memcpy.
constexpr std::array<uint8_t, 512> MakeRamp() {
    std::array<uint8_t, 512> ramp{};
    for (size_t i = 0; i < ramp.size(); ++i) {
        // The cast wraps at 256, so ramp[300] is 44.
        ramp[i] = static_cast<uint8_t>(i);
    }
    return ramp;
}
constexpr std::array<uint8_t, 512> kRamp = MakeRamp();

// One row of luma: PatternLuma(x, y, frame) for x = 0..width-1.
void FillLumaRow(uint8_t* row, uint32_t width, uint32_t y, uint64_t frame) {
    // Luma rises by one a pixel and wraps at 256, so the row is copied in runs of at most 256
    // bytes: 640 pixels take 256, 256 and 128. The 8-bit cast keeps the offset into kRamp at 255
    // or less, and 255 + 256 = 511 stays inside its 512 entries.
    const uint8_t start = PatternLuma(0, y, frame);
    uint32_t x = 0;
    while (x < width) {
        const uint32_t run = width - x < 256 ? width - x : 256;
        std::memcpy(row + x, kRamp.data() + static_cast<uint8_t>(start + x), run);
        x += run;
    }
}

// 75 % colour bars, left to right: Y, Cb, Cr (BT.601, limited range) and R, G, B.
struct Bar {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
};
// Grey, yellow, cyan, green, magenta, red, blue, black. BarAt selects by position, so the order
// here is the order on screen.
constexpr Bar kBars[8] = {
    {180, 128, 128, 191, 191, 191}, {162, 44, 142, 191, 191, 0}, {131, 156, 44, 0, 191, 191},
    {112, 72, 58, 0, 191, 0},       {84, 184, 198, 191, 0, 191}, {65, 100, 212, 191, 0, 0},
    {35, 212, 114, 0, 0, 191},      {16, 128, 128, 0, 0, 0},
};

constexpr uint8_t kDark = 16;     // the digits' box (luma)
constexpr uint8_t kBright = 235;  // the digits (luma)
// No colour difference: makes the digits and their box grey in the YCbCr formats.
constexpr uint8_t kNeutral = 128;

// 3x5 glyphs, a row a byte, bit 2 the left cell.
constexpr uint8_t kGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

const Bar& BarAt(uint32_t x, uint32_t width) {
    // Because x < width, the index is at most 7. At width 640, x = 79 gives bar 0 and x = 80 gives
    // bar 1. The product is 64-bit so that a large x cannot wrap.
    return kBars[static_cast<uint64_t>(x) * 8 / width];
}

// The digits of `frame`, most significant first.
std::array<uint8_t, kPatternDigits> Digits(uint64_t frame) {
    // Filled from the last place backwards, so short numbers get leading zeros, and digits above
    // the top place are dropped: the shown number wraps at 10 to the power of kPatternDigits.
    std::array<uint8_t, kPatternDigits> digits{};
    for (size_t i = kPatternDigits; i-- > 0;) {
        digits[i] = static_cast<uint8_t>(frame % 10);
        frame /= 10;
    }
    return digits;
}

// The digits' box, row by row: row(y) paints row y of the box dark, then lit(x, y, n) paints
// the n pixels from (x, y) of a glyph's lit cell bright (frame coordinates). Whole cells at
// a time, so the cost is a few runs a row.
template <typename Row, typename Lit>
void DrawDigits(const PatternLayout& layout, uint64_t frame, Row row, Lit lit) {
    const uint32_t s = layout.digit_scale;
    // Scale 0 means that the frame has no room for the digits.
    if (s == 0) {
        return;
    }
    const auto digits = Digits(frame);
    for (uint32_t y = 0; y < layout.box_height; ++y) {
        const uint32_t at_y = layout.digits_y + y;
        row(at_y);
        // The box is seven cells high, with a dark cell above and below the five glyph rows. At
        // scale 4, rows 0-3 and from 24 on stay dark, and row 9 belongs to glyph row (9 - 4) / 4 =
        // 1.
        if (y < s || y >= 6 * s) {
            continue;
        }
        const uint32_t glyph_row = (y - s) / s;
        for (uint32_t digit = 0; digit < kPatternDigits; ++digit) {
            const uint8_t cells = kGlyphs[digits[digit]][glyph_row];
            for (uint32_t cell = 0; cell < 3; ++cell) {
                if ((cells & (4u >> cell)) != 0) {
                    // One margin cell comes first, then each digit takes four cells, three for the
                    // glyph and one as a gap. At scale 4, digit 2 starts 4 * (1 + 8) = 36 pixels
                    // into the box.
                    lit(layout.digits_x + s * (1 + 4 * digit + cell), at_y, s);
                }
            }
        }
    }
}

// The luma plane is followed by a half-height plane of interleaved Cb and Cr, whose rows are also
// `width` bytes. Halving both dimensions relies on their being even. Digits are drawn last, over
// the moving part.
void FillNv12(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    const PatternLayout layout = GetPatternLayout(width, height);
    uint8_t* chroma = out + static_cast<size_t>(width) * height;
    // The bars: their first row, copied down.
    for (uint32_t x = 0; x < width; ++x) {
        out[x] = BarAt(x, width).y;
    }
    for (uint32_t cx = 0; cx < width / 2; ++cx) {
        chroma[2 * cx] = BarAt(2 * cx, width).cb;
        chroma[2 * cx + 1] = BarAt(2 * cx, width).cr;
    }
    for (uint32_t y = 1; y < layout.bars_height; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * width, out, width);
    }
    for (uint32_t cy = 1; cy < layout.bars_height / 2; ++cy) {
        std::memcpy(chroma + static_cast<size_t>(cy) * width, chroma, width);
    }
    for (uint32_t y = layout.bars_height; y < height; ++y) {
        FillLumaRow(out + static_cast<size_t>(y) * width, width, y, frame);
    }
    // bars_height is even, so the border between bars and moving part falls between two chroma
    // rows and no row mixes both.
    for (uint32_t cy = layout.bars_height / 2; cy < height / 2; ++cy) {
        uint8_t* row = chroma + static_cast<size_t>(cy) * width;
        for (uint32_t cx = 0; cx < width / 2; ++cx) {
            row[2 * cx] = PatternCb(cx, cy, frame);
            row[2 * cx + 1] = PatternCr(cx, cy, frame);
        }
    }
    DrawDigits(
        layout, frame,
        [&](uint32_t y) {
            std::memset(out + static_cast<size_t>(y) * width + layout.digits_x, kDark,
                        layout.box_width);
            // One chroma row serves two luma rows, so it is painted on the even one only. The box
            // starts on an even row and has an even height, so its chroma is fully covered.
            if (y % 2 == 0) {
                std::memset(chroma + static_cast<size_t>(y / 2) * width + layout.digits_x, kNeutral,
                            layout.box_width);
            }
        },
        [&](uint32_t x, uint32_t y, uint32_t n) {
            // Only luma changes, since the row callback has already made the chroma neutral.
            std::memset(out + static_cast<size_t>(y) * width + x, kBright, n);
        });
}

// Two pixels share four bytes: Y0, Cb, Y1, Cr. Each pixel has its own luma, while the pair takes
// the bar colour of its left pixel.
void FillYuy2(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    const PatternLayout layout = GetPatternLayout(width, height);
    const size_t stride = static_cast<size_t>(width) * 2;
    for (uint32_t cx = 0; cx < width / 2; ++cx) {
        const Bar& bar = BarAt(2 * cx, width);
        out[4 * cx] = bar.y;
        out[4 * cx + 1] = bar.cb;
        out[4 * cx + 2] = BarAt(2 * cx + 1, width).y;
        out[4 * cx + 3] = bar.cr;
    }
    for (uint32_t y = 1; y < layout.bars_height; ++y) {
        std::memcpy(out + y * stride, out, stride);
    }
    for (uint32_t y = layout.bars_height; y < height; ++y) {
        uint8_t* row = out + y * stride;
        for (uint32_t cx = 0; cx < width / 2; ++cx) {
            row[4 * cx] = PatternLuma(2 * cx, y, frame);
            // Chroma has full vertical resolution here, so y is passed unhalved, unlike in
            // FillNv12.
            row[4 * cx + 1] = PatternCb(cx, y, frame);
            row[4 * cx + 2] = PatternLuma(2 * cx + 1, y, frame);
            row[4 * cx + 3] = PatternCr(cx, y, frame);
        }
    }
    DrawDigits(
        layout, frame,
        [&](uint32_t y) {
            uint8_t* row = out + y * stride + static_cast<size_t>(layout.digits_x) * 2;
            // Painting in pairs covers the box exactly because box_width is rounded to an even
            // number.
            for (uint32_t pair = 0; pair < layout.box_width / 2; ++pair) {
                row[4 * pair] = kDark;
                row[4 * pair + 1] = kNeutral;
                row[4 * pair + 2] = kDark;
                row[4 * pair + 3] = kNeutral;
            }
        },
        [&](uint32_t x, uint32_t y, uint32_t n) {
            uint8_t* row = out + y * stride;
            for (uint32_t i = x; i < x + n; ++i) {
                // Luma is at every second byte; the chroma between was already neutralised.
                row[static_cast<size_t>(i) * 2] = kBright;
            }
        });
}

// Bytes in memory are blue, green, red and a fourth byte held at 0xFF, with the top row first.
void FillRgb32(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    const PatternLayout layout = GetPatternLayout(width, height);
    const size_t stride = static_cast<size_t>(width) * 4;
    for (uint32_t x = 0; x < width; ++x) {
        const Bar& bar = BarAt(x, width);
        out[4 * x] = bar.b;
        out[4 * x + 1] = bar.g;
        out[4 * x + 2] = bar.r;
        out[4 * x + 3] = 0xFF;
    }
    for (uint32_t y = 1; y < layout.bars_height; ++y) {
        std::memcpy(out + y * stride, out, stride);
    }
    for (uint32_t y = layout.bars_height; y < height; ++y) {
        uint8_t* row = out + y * stride;
        for (uint32_t x = 0; x < width; ++x) {
            // The luma, Cb and Cr formulas are used directly as blue, green and red, without
            // colour conversion, so the same frame number looks different here than in the YCbCr
            // formats.
            row[4 * x] = PatternLuma(x, y, frame);
            row[4 * x + 1] = PatternCb(x, y, frame);
            row[4 * x + 2] = PatternCr(x, y, frame);
            row[4 * x + 3] = 0xFF;
        }
    }
    auto paint = [&](uint32_t x, uint32_t y, uint32_t n, uint8_t level) {
        uint8_t* pixel = out + y * stride + static_cast<size_t>(x) * 4;
        for (uint32_t i = 0; i < n; ++i, pixel += 4) {
            // Three equal bytes give grey; the fourth keeps the 0xFF set earlier.
            std::memset(pixel, level, 3);
        }
    };
    // RGB uses the full range, so the box is 0 and the digits 255 instead of luma 16 and 235.
    DrawDigits(
        layout, frame, [&](uint32_t y) { paint(layout.digits_x, y, layout.box_width, 0x00); },
        [&](uint32_t x, uint32_t y, uint32_t n) { paint(x, y, n, 0xFF); });
}

}  // namespace

PatternLayout GetPatternLayout(uint32_t width, uint32_t height) noexcept {
    PatternLayout layout;
    // Clearing the low bit keeps the bars' end on an even row for NV12 chroma: height 540 gives
    // 135, then 134.
    layout.bars_height = (height / 4) & ~1u;
    // The tighter dimension decides: 640x480 gives min(6, 8) = 6, and 1920x1080 gives min(19, 18)
    // = 18.
    const uint32_t scale = std::min(width / 100, height / 60);
    const uint32_t box_width = ((kPatternDigits * 4 + 1) * scale + 1) & ~1u;
    // Rounded up to even, like the width: scale 3 needs 21 rows and gets 22.
    const uint32_t box_height = (7 * scale + 1) & ~1u;
    // Frames too small for the box get a layout with just bars_height set.
    if (scale == 0 || box_width > width || layout.bars_height + box_height > height) {
        return layout;
    }
    layout.digit_scale = scale;
    layout.digits_y = layout.bars_height;
    layout.box_width = box_width;
    layout.box_height = box_height;
    return layout;
}

// The inverse of DrawDigits: it samples each of a digit's 15 cells once, rebuilds the glyph's row
// bytes and looks them up. It must use the same layout and cell arithmetic as the drawing. The
// match is exact, so one misread cell in any digit yields no number instead of a wrong guess.
std::optional<uint64_t> ReadPatternNumber(uint32_t width, uint32_t height,
                                          const std::function<bool(uint32_t x, uint32_t y)>& lit) {
    const PatternLayout layout = GetPatternLayout(width, height);
    const uint32_t s = layout.digit_scale;
    if (s == 0) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (uint32_t digit = 0; digit < kPatternDigits; ++digit) {
        uint8_t rows[5] = {};
        for (uint32_t row = 0; row < 5; ++row) {
            for (uint32_t cell = 0; cell < 3; ++cell) {
                // Half a cell is added to sample the middle, away from edges that scaling or
                // compression may blur. At scale 6 the first cell is read 9 pixels into the box.
                const uint32_t x = layout.digits_x + s * (1 + 4 * digit + cell) + s / 2;
                const uint32_t y = layout.digits_y + s * (1 + row) + s / 2;
                if (lit(x, y)) {
                    rows[row] |= static_cast<uint8_t>(4u >> cell);
                }
            }
        }
        const auto* glyph = std::find_if(
            std::begin(kGlyphs), std::end(kGlyphs),
            [&](const uint8_t(&g)[5]) { return std::equal(std::begin(g), std::end(g), rows); });
        if (glyph == std::end(kGlyphs)) {
            return std::nullopt;
        }
        // A glyph's index in the table is its digit, so reading 4 then 2 gives 4 * 10 + 2 = 42.
        number = number * 10 + static_cast<uint64_t>(glyph - std::begin(kGlyphs));
    }
    return number;
}

uint32_t FrameBytes(const GUID& subtype, uint32_t width, uint32_t height) noexcept {
    // Computed in 64 bits so that an oversized frame is detected below and not wrapped.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    uint64_t bytes = 0;
    if (subtype == MFVideoFormat_NV12) {
        // A full luma plane plus half as much chroma: 640x480 takes 460800 bytes.
        bytes = pixels * 3 / 2;
    } else if (subtype == MFVideoFormat_YUY2) {
        bytes = pixels * 2;
    } else if (subtype == MFVideoFormat_RGB32) {
        bytes = pixels * 4;
    }
    // 0 answers both an unknown subtype and a size beyond 32 bits.
    return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

// Bytes from one row to the next without padding, matching what the fill functions write. For NV12
// it holds for both planes. An unknown subtype gives 0.
uint32_t FrameStride(const GUID& subtype, uint32_t width) noexcept {
    if (subtype == MFVideoFormat_NV12) {
        return width;
    }
    if (subtype == MFVideoFormat_YUY2) {
        return width * 2;
    }
    if (subtype == MFVideoFormat_RGB32) {
        return width * 4;
    }
    return 0;
}

// `out` must have room for the whole frame, as no size is passed to check against. An unknown
// subtype leaves it untouched.
void FillPattern(const GUID& subtype, uint32_t width, uint32_t height, uint64_t frame,
                 uint8_t* out) noexcept {
    if (subtype == MFVideoFormat_NV12) {
        FillNv12(width, height, frame, out);
    } else if (subtype == MFVideoFormat_YUY2) {
        FillYuy2(width, height, frame, out);
    } else if (subtype == MFVideoFormat_RGB32) {
        FillRgb32(width, height, frame, out);
    }
}

}  // namespace hvx::sim
