// The platform work queue: a small pool of threads that runs the Invoke of posted
// asynchronous results, started on first use and stopped by MFShutdown or at unload.
#pragma once

#include "media/async.h"

namespace hvx::media {

// Whether the id names one of the platform's standard queues (MFASYNC_CALLBACK_QUEUE_*).
bool IsPlatformWorkQueue(DWORD queue) noexcept;

// Queues result->callback()->Invoke(result) (taking a reference to result until it ran).
// MF_E_SHUTDOWN while the queue is stopping; E_OUTOFMEMORY when it cannot grow or start.
HRESULT PostWorkItem(AsyncResult* result) noexcept;

// Runs what is queued, then stops and joins the threads; they start again on the next
// post. Does nothing when called from a work-queue thread (it cannot join itself).
void StopWorkQueue() noexcept;

int WorkQueueThreadCount() noexcept;

}  // namespace hvx::media
