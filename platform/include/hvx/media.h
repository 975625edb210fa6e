// What the media objects of this layer expose to tests beyond the platform's interfaces.
#pragma once

#include <cstdint>

#include "hvx/wintypes.h"

namespace hvx {

// Media objects of this layer alive now: attribute stores, media types, samples, memory
// buffers, media events, event queues and asynchronous results. Every object counts
// itself from construction to its last Release, so a test that released everything it
// was given sees the count back where it started (once queued work items have run).
HVX_API int64_t MediaObjectsAlive() noexcept;

// Threads of the media work queue now running (0 before first use and after MFShutdown
// has stopped them).
HVX_API int MediaWorkQueueThreads() noexcept;

}  // namespace hvx
