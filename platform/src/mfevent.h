// Media events as the layer's own queues create them.
#pragma once

#include "mfobjects.h"

namespace hvx::media {

// MFCreateMediaEvent without the exported entry point's checks (ppEvent is not null).
HRESULT CreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                         const PROPVARIANT* value, IMFMediaEvent** ppEvent) noexcept;

}  // namespace hvx::media
