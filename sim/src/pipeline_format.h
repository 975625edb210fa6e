// A media type's subtype, size and rate, as the pipeline reads them.
#pragma once

#include <mfapi.h>

#include "hvxsim/profile.h"

namespace hvx::sim {

// False when there is no type or it has no subtype; a missing size or rate stays as it was.
inline bool ReadFormat(IMFMediaType* type, MediaFormat* format) {
    if (type == nullptr || FAILED(type->GetGUID(MF_MT_SUBTYPE, &format->subtype))) {
        return false;
    }
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &format->width, &format->height);
    MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &format->fps_numerator, &format->fps_denominator);
    return true;
}

}  // namespace hvx::sim
