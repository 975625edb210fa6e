// Media events as the layer's own queues create them.
#pragma once

#include <cstddef>

#include "mfobjects.h"

namespace hvx::media {

// MFCreateMediaEvent without the exported entry point's checks (ppEvent is not null).
HRESULT CreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                         const PROPVARIANT* value, IMFMediaEvent** ppEvent) noexcept;

// Released events are kept for reuse up to a capacity that event queues raise by what
// they hold at their deepest and lower again when they go (see media/event.cpp).
void ReserveEventReuse(size_t events) noexcept;
// Lowers the capacity by what ReserveEventReuse added, deleting the events beyond it.
void WithdrawEventReuse(size_t events) noexcept;

}  // namespace hvx::media
