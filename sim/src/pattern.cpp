// The moving test pattern of simulated streams.
#include "hvxsim/pattern.h"

#include <array>
#include <cstring>

#include "hvx/guids.h"

namespace hvx::sim {
namespace {

// 0, 1, ..., 255 twice, so that any 256-byte window of the luma ramp is one memcpy.
constexpr std::array<uint8_t, 512> MakeRamp() {
    std::array<uint8_t, 512> ramp{};
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<uint8_t>(i);
    }
    return ramp;
}
constexpr std::array<uint8_t, 512> kRamp = MakeRamp();

// One row of luma: PatternLuma(x, y, frame) for x = 0..width-1.
void FillLumaRow(uint8_t* row, uint32_t width, uint32_t y, uint64_t frame) {
    const uint8_t start = PatternLuma(0, y, frame);
    uint32_t x = 0;
    while (x < width) {
        const uint32_t run = width - x < 256 ? width - x : 256;
        std::memcpy(row + x, kRamp.data() + static_cast<uint8_t>(start + x), run);
        x += run;
    }
}

void FillNv12(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        FillLumaRow(out + static_cast<size_t>(y) * width, width, y, frame);
    }
    uint8_t* chroma = out + static_cast<size_t>(width) * height;
    for (uint32_t cy = 0; cy < height / 2; ++cy) {
        uint8_t* row = chroma + static_cast<size_t>(cy) * width;
        for (uint32_t cx = 0; cx < width / 2; ++cx) {
            row[2 * cx] = PatternCb(cx, cy, frame);
            row[2 * cx + 1] = PatternCr(cx, cy, frame);
        }
    }
}

void FillYuy2(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * width * 2;
        for (uint32_t cx = 0; cx < width / 2; ++cx) {
            row[4 * cx] = PatternLuma(2 * cx, y, frame);
            row[4 * cx + 1] = PatternCb(cx, y, frame);
            row[4 * cx + 2] = PatternLuma(2 * cx + 1, y, frame);
            row[4 * cx + 3] = PatternCr(cx, y, frame);
        }
    }
}

void FillRgb32(uint32_t width, uint32_t height, uint64_t frame, uint8_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + static_cast<size_t>(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            row[4 * x] = PatternLuma(x, y, frame);
            row[4 * x + 1] = PatternCb(x, y, frame);
            row[4 * x + 2] = PatternCr(x, y, frame);
            row[4 * x + 3] = 0xFF;
        }
    }
}

}  // namespace

uint32_t FrameBytes(const GUID& subtype, uint32_t width, uint32_t height) noexcept {
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    uint64_t bytes = 0;
    if (subtype == MFVideoFormat_NV12) {
        bytes = pixels * 3 / 2;
    } else if (subtype == MFVideoFormat_YUY2) {
        bytes = pixels * 2;
    } else if (subtype == MFVideoFormat_RGB32) {
        bytes = pixels * 4;
    }
    return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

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
