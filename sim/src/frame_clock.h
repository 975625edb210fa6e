// When frames of a stream are due, shared by the pipeline and its tests.
#pragma once

#include <cstdint>

namespace hvx::sim {

// Nanoseconds from the first frame to frame `index` at `numerator`/`denominator` frames per
// second, rounded down. In 128 bits: index * 10^9 * denominator passes 64 bits for 32-bit
// rate parts after a few frames. Rates are at least one frame a minute (the profile check),
// so the result fits 64 bits for far more frames than a session delivers.
inline uint64_t FrameDueNanoseconds(uint64_t index, uint32_t numerator, uint32_t denominator) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(index) * 1000000000u * denominator;
    return static_cast<uint64_t>(product / numerator);
}

}  // namespace hvx::sim
