// Media event queues: synchronous and callback delivery of events to one subscriber.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/locks.h"
#include "kernel/futex.h"
#include "media/async.h"
#include "media/event.h"
#include "media/workqueue.h"
#include "mfapi.h"

namespace hvx::media {
namespace {

// State, guarded by lock_:
//  - events_: queued events, oldest first (one reference each);
//  - request_: the pending BeginGetEvent (callback and state) until its EndGetEvent;
//    request_posted_ once an event (or the shutdown status) was handed to it and its
//    callback put on the work queue. While a request waits unposted, events_ is empty.
//  - arrived_'s waiters: threads blocked in GetEvent;
//  - reserved_: what the event free list keeps for this queue, withdrawn at shutdown.
// shutdown_ is set under lock_ too, and read without it only for an early answer that
// is checked again under the lock.
class EventQueue final : public RefCounted<IMFMediaEventQueue> {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryInterfaceAs<IMFMediaEventQueue>(this, riid, ppv);
    }

    STDMETHODIMP GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) override {
        if (ppEvent == nullptr) {
            return E_POINTER;
        }
        *ppEvent = nullptr;
        lock_.lock();
        // The frame path: an event is waiting. The rest is out of line, so that this costs
        // little more than the lock pair.
        if (!shutdown_.load(std::memory_order_relaxed) && request_ == nullptr && !events_.empty())
            [[likely]] {
            *ppEvent = events_.PopFront();
            lock_.unlock();
            return S_OK;
        }
        return GetEventLocked(dwFlags, ppEvent);
    }

    // GetEvent's other answers, and its wait.
    [[gnu::noinline]] HRESULT GetEventLocked(DWORD dwFlags, IMFMediaEvent** ppEvent)
        RELEASE(lock_) {
        internal::LockGuard guard(lock_, std::adopt_lock);
        for (;;) {
            if (shutdown_.load(std::memory_order_relaxed)) {
                return MF_E_SHUTDOWN;
            }
            if (request_ != nullptr) {
                return MF_E_MULTIPLE_SUBSCRIBERS;
            }
            if (!events_.empty()) {
                *ppEvent = events_.PopFront();
                return S_OK;
            }
            if ((dwFlags & MF_EVENT_FLAG_NO_WAIT) != 0) {
                return MF_E_NO_EVENTS_AVAILABLE;
            }
            // Timed: the wake may be held back by a queueing thread that then waits
            // inside its critical section by means the layer does not see.
            arrived_.WaitFor(lock_, internal::kHeldWakeRecheckNanoseconds);
        }
    }

    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) override {
        if (pCallback == nullptr) {
            return E_POINTER;
        }
        internal::LockGuard guard(lock_);
        if (shutdown_.load(std::memory_order_relaxed)) {
            return MF_E_SHUTDOWN;
        }
        if (request_ != nullptr) {
            if (request_->callback() != pCallback) {
                return MF_E_MULTIPLE_SUBSCRIBERS;
            }
            return request_->state() == punkState ? MF_S_MULTIPLE_BEGIN : MF_E_MULTIPLE_BEGIN;
        }
        if (arrived_.HasWaiters(lock_)) {
            return MF_E_MULTIPLE_SUBSCRIBERS;
        }
        // Made now, so that handing out an event later allocates nothing and cannot fail
        // for want of memory.
        AsyncResult* request = AsyncResult::Create(nullptr, pCallback, punkState);
        if (request == nullptr) {
            return E_OUTOFMEMORY;
        }
        request_ = request;
        request_posted_ = false;
        if (events_.empty()) {
            return S_OK;
        }
        IMFMediaEvent* event = events_.PopFront();
        HRESULT hr = DeliverLocked(event);
        if (FAILED(hr)) {
            events_.PushFront(event);  // a slot was just freed: cannot fail
            SafeRelease(request_);
            return hr;
        }
        event->Release();
        return S_OK;
    }

    STDMETHODIMP EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) override {
        if (pResult == nullptr || ppEvent == nullptr) {
            return E_POINTER;
        }
        *ppEvent = nullptr;
        Ref<AsyncResult> request;
        {
            internal::LockGuard guard(lock_);
            if (shutdown_.load(std::memory_order_relaxed)) {
                return MF_E_SHUTDOWN;
            }
            if (request_ == nullptr || static_cast<IMFAsyncResult*>(request_) != pResult) {
                return E_INVALIDARG;
            }
            if (!request_posted_) {
                return MF_E_INVALIDREQUEST;  // its callback has not been called yet
            }
            request.reset(request_);
            request_ = nullptr;
            request_posted_ = false;
        }
        // The object slot of a request only ever holds an IMFMediaEvent.
        Ref<IMFMediaEvent> event(static_cast<IMFMediaEvent*>(request->DetachObject()));
        HRESULT hr = request->GetStatus();
        if (FAILED(hr)) {
            return hr;
        }
        if (event.get() == nullptr) {
            return E_UNEXPECTED;
        }
        *ppEvent = event.detach();
        return S_OK;
    }

    STDMETHODIMP QueueEvent(IMFMediaEvent* pEvent) override {
        if (pEvent == nullptr) {
            return E_POINTER;
        }
        pEvent->AddRef();
        return QueueOwned(pEvent);
    }

    STDMETHODIMP QueueEventParamVar(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                    const PROPVARIANT* pvValue) override {
        // A shut-down queue answers before an event is made (and a creation fault asked).
        if (shutdown_.load(std::memory_order_acquire)) {
            return MF_E_SHUTDOWN;
        }
        IMFMediaEvent* event = nullptr;
        HRESULT hr = CreateMediaEvent(met, guidExtendedType, hrStatus, pvValue, &event);
        if (FAILED(hr)) {
            return hr;
        }
        return QueueOwned(event);
    }

    STDMETHODIMP QueueEventParamUnk(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                    IUnknown* pUnk) override {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (pUnk != nullptr) {
            value.vt = VT_UNKNOWN;
            value.punkVal = pUnk;  // copied (with AddRef) by the event
        }
        return QueueEventParamVar(met, guidExtendedType, hrStatus, &value);
    }

    // Drops the queued events and wakes every waiter: blocked GetEvent calls return
    // MF_E_SHUTDOWN, and a pending BeginGetEvent's callback runs with the result's status
    // MF_E_SHUTDOWN (its EndGetEvent answers MF_E_SHUTDOWN).
    STDMETHODIMP Shutdown() override {
        PtrRing<IMFMediaEvent, kInlineEvents> dropped;
        Ref<AsyncResult> request;
        bool waiters = false;
        size_t reserved = 0;
        {
            internal::LockGuard guard(lock_);
            if (shutdown_.load(std::memory_order_relaxed)) {
                return MF_E_SHUTDOWN;
            }
            shutdown_.store(true, std::memory_order_release);
            events_.Swap(dropped);
            request.reset(request_);
            const bool waiting = request_ != nullptr && !request_posted_;
            request_ = nullptr;
            request_posted_ = false;
            if (waiting) {
                request->SetStatus(MF_E_SHUTDOWN);
                PostWorkItem(request.get());  // nothing else to do if the queue is stopping
            }
            waiters = arrived_.SignalAll(lock_);
            reserved = std::exchange(reserved_, 0);
        }
        if (waiters) {
            arrived_.WakeAll();
        }
        // First, so that the dropped events beyond what the free list keeps without this
        // queue are deleted at once.
        WithdrawEventReuse(reserved);
        // Outside the lock: releasing an event may run arbitrary code.
        while (!dropped.empty()) {
            dropped.PopFront()->Release();
        }
        return S_OK;
    }

  private:
    static constexpr uint32_t kInlineEvents = 8;
    // The free list keeps released events for this queue, as many as it has held at once
    // (see media/event.cpp), reserved in steps of this many.
    static constexpr size_t kReserveStep = 64;

    ~EventQueue() override {
        WithdrawEventReuse(reserved_);
        while (!events_.empty()) {
            events_.PopFront()->Release();
        }
        SafeRelease(request_);
    }

    // Queues event, or hands it to a request waiting for one, taking over the caller's
    // reference: the queue keeps it when it queues the event, otherwise it is released
    // after the lock.
    HRESULT QueueOwned(IMFMediaEvent* event) {
        lock_.lock();
        // The frame path: nobody to hand the event to or to wake, room in the ring, and no
        // deeper than the free list already keeps events for. The rest is out of line, so
        // that this costs little more than the lock pair.
        if (!shutdown_.load(std::memory_order_relaxed) && request_ == nullptr &&
            events_.size() < reserved_ && events_.HasRoom() && !arrived_.HasWaiters(lock_))
            [[likely]] {
            events_.PushBack(event);  // room: cannot fail
            lock_.unlock();
            return S_OK;
        }
        return QueueOwnedLocked(event);
    }

    // The rest of QueueOwned.
    [[gnu::noinline]] HRESULT QueueOwnedLocked(IMFMediaEvent* owned) RELEASE(lock_) {
        Ref<IMFMediaEvent> event(owned);
        bool wake = false;
        bool deeper = false;
        {
            internal::LockGuard guard(lock_, std::adopt_lock);
            if (shutdown_.load(std::memory_order_relaxed)) {
                return MF_E_SHUTDOWN;
            }
            if (request_ != nullptr && !request_posted_) {
                return DeliverLocked(event.get());
            }
            HRESULT hr = events_.PushBack(event.get());
            if (FAILED(hr)) {
                return hr;
            }
            event.detach();
            if (events_.size() > reserved_) {
                reserved_ += kReserveStep;
                deeper = true;
            }
            wake = arrived_.Signal(lock_);
        }
        // The caller's reference keeps the queue alive until here.
        if (deeper) {
            ReserveEventReuse(kReserveStep);
        }
        if (wake) {
            arrived_.WakeOneAfterSections();
        }
        return S_OK;
    }

    // Hands event to the pending request and puts its callback on the work queue.
    HRESULT DeliverLocked(IMFMediaEvent* event) REQUIRES(lock_) {
        request_->SetObject(event);
        HRESULT hr = PostWorkItem(request_);
        if (FAILED(hr)) {
            request_->SetObject(nullptr);
            return hr;
        }
        request_posted_ = true;
        return S_OK;
    }

    internal::FutexLock lock_;
    internal::FutexCondition arrived_;  // an event arrived, or the queue was shut down
    PtrRing<IMFMediaEvent, kInlineEvents> events_ GUARDED_BY(lock_);
    AsyncResult* request_ GUARDED_BY(lock_) = nullptr;
    bool request_posted_ GUARDED_BY(lock_) = false;
    size_t reserved_ GUARDED_BY(lock_) = 0;  // events the free list keeps for this queue
    std::atomic<bool> shutdown_{false};
};

}  // namespace
}  // namespace hvx::media

extern "C" HVX_API HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue) {
    if (ppMediaEventQueue == nullptr) {
        return E_POINTER;
    }
    *ppMediaEventQueue = hvx::media::NewObject<hvx::media::EventQueue>();
    return *ppMediaEventQueue != nullptr ? S_OK : E_OUTOFMEMORY;
}
