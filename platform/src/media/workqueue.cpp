// The platform work queue behind MFPutWorkItem, MFInvokeCallback and event-queue
// callbacks.
#include "media/workqueue.h"

#include <thread>

#include "core/locks.h"

namespace hvx::media {
namespace {

// Two threads: callbacks may block briefly (a pipeline answering a request) without
// stalling every other callback, and the machine has few cores.
constexpr int kThreads = 2;

class WorkQueue {
  public:
    WorkQueue() = default;
    // At process exit or library unload: no thread may outlive the code it runs.
    ~WorkQueue() { Stop(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    HRESULT Post(AsyncResult* result) noexcept EXCLUDES(mutex_) {
        internal::LockGuard guard(mutex_);
        if (stopping_) {
            return MF_E_SHUTDOWN;
        }
        if (running_ == 0) {
            HRESULT hr = StartLocked();
            if (FAILED(hr)) {
                return hr;
            }
        }
        HRESULT hr = items_.PushBack(result);
        if (FAILED(hr)) {
            return hr;
        }
        result->AddRef();
        wake_.NotifyOne();
        return S_OK;
    }

    void Stop() noexcept EXCLUDES(mutex_) {
        int running = 0;
        {
            internal::LockGuard guard(mutex_);
            if (running_ == 0 || stopping_ || OnWorkerThreadLocked()) {
                return;
            }
            stopping_ = true;
            running = running_;
            wake_.NotifyAll();
        }
        // Only this thread touches the thread objects while stopping_ is set.
        for (int i = 0; i < running; ++i) {
            threads_[i].join();
        }
        internal::LockGuard guard(mutex_);
        running_ = 0;
        stopping_ = false;
    }

    int ThreadCount() noexcept EXCLUDES(mutex_) {
        internal::LockGuard guard(mutex_);
        return running_;
    }

  private:
    HRESULT StartLocked() noexcept REQUIRES(mutex_) {
        for (int i = 0; i < kThreads; ++i) {
            try {
                threads_[i] = std::thread(&WorkQueue::Run, this);
            } catch (...) {
                // The system refused a thread, or the heap its state: run with the threads
                // that did start.
                break;
            }
            ids_[i] = threads_[i].get_id();
            running_ = i + 1;
        }
        return running_ > 0 ? S_OK : E_OUTOFMEMORY;
    }

    bool OnWorkerThreadLocked() const noexcept REQUIRES(mutex_) {
        const std::thread::id self = std::this_thread::get_id();
        for (int i = 0; i < running_; ++i) {
            if (ids_[i] == self) {
                return true;
            }
        }
        return false;
    }

    // Runs items until the queue is stopping and empty: what was posted before a stop
    // still runs, so that no callback waits forever for its result.
    void Run() noexcept {
        while (AsyncResult* result = NextItem()) {
            result->callback()->Invoke(result);
            result->Release();
        }
    }

    // The next item to run, once there is one; null when the queue is stopping and empty.
    AsyncResult* NextItem() noexcept EXCLUDES(mutex_) {
        internal::LockGuard guard(mutex_);
        while (items_.empty() && !stopping_) {
            wake_.Wait(mutex_);
        }
        return items_.empty() ? nullptr : items_.PopFront();
    }

    internal::Mutex mutex_;
    internal::ConditionVariable wake_;
    PtrRing<AsyncResult, 64> items_ GUARDED_BY(mutex_);
    // Started and stored under mutex_; joined by the thread that set stopping_.
    std::thread threads_[kThreads];
    std::thread::id ids_[kThreads] GUARDED_BY(mutex_);
    int running_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

WorkQueue g_work_queue;

}  // namespace

bool IsPlatformWorkQueue(DWORD queue) noexcept {
    switch (queue) {
        case MFASYNC_CALLBACK_QUEUE_STANDARD:
        case MFASYNC_CALLBACK_QUEUE_RT:
        case MFASYNC_CALLBACK_QUEUE_IO:
        case MFASYNC_CALLBACK_QUEUE_TIMER:
        case MFASYNC_CALLBACK_QUEUE_MULTITHREADED:
        case MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION:
            return true;
        default:
            return false;
    }
}

HRESULT PostWorkItem(AsyncResult* result) noexcept {
    return g_work_queue.Post(result);
}

void StopWorkQueue() noexcept {
    g_work_queue.Stop();
}

int WorkQueueThreadCount() noexcept {
    return g_work_queue.ThreadCount();
}

}  // namespace hvx::media
